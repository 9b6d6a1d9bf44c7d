// Shared by both backends: the counters behind KestFaultInjectEvents and
// KestFaultInjectThreads.
#ifndef KEST_PLATFORM_FAULTS_H
#define KEST_PLATFORM_FAULTS_H

// True when this event / thread creation is to fail; uses up one failure.
bool KestTakeEventFailure();
bool KestTakeThreadFailure();

#endif

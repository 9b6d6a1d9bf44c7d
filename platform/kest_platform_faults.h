// Creation failures on request, for the test build: both backends ask here
// before they create an event or a thread. The product build answers no.
#ifndef KEST_PLATFORM_FAULTS_H
#define KEST_PLATFORM_FAULTS_H

#if KEST_TEST_HOOKS
// True when this event / thread creation is to fail; uses up one failure.
bool KestTakeEventFailure();
bool KestTakeThreadFailure();
#else
inline bool KestTakeEventFailure()
{
    return false;
}
inline bool KestTakeThreadFailure()
{
    return false;
}
#endif

#endif

// Placeholder until the detector lands.
#include "motion_detector.h"

#include "frame_history.h"

CKestMotionDetector::CKestMotionDetector(CKestFrameHistory* history, uint32_t width,
                                         uint32_t height)
    : frameHistory(history), frameWidth(width), frameHeight(height), regionId(0), enable(0),
      intervalMs(30), holdSeconds(5), blockWidth(16), blockHeight(16), sensitivityMap(nullptr),
      callback(nullptr), context(0), blockScratch(nullptr), reportedState(0),
      lastMotionTime(kNoTime), workerThread(nullptr), wakeEvent(nullptr), stopRequested(0),
      readIndex(0), writeIndex(0), lockReady(false)
{
}
CKestMotionDetector::~CKestMotionDetector() {}
int32_t CKestMotionDetector::Configure(const MotionRegionConfig* config)
{
    if (!config)
        return E_POINTER;
    regionId = config->regionId;
    return S_OK;
}
int32_t CKestMotionDetector::PostFrameTime(FrameTime) { return 1; }
void CKestMotionDetector::Restart() {}

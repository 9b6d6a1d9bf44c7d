// The library's one export and its entry point.
#include "KestMotionDetect.h"
#include "motion_detector_manager.h"

extern "C" KEST_API CKestBaseVideoProcessor* CreateVideoProcessor(void)
{
    return CKestMotionDetectorManager::Create();
}

#if !defined(_WIN32)
// The interface's pure operations leave this in the base vtable. Nothing can
// call it on a constructed processor; it exists so the library needs no C++
// runtime.
extern "C" __attribute__((visibility("hidden"))) void __cxa_pure_virtual()
{
    __builtin_trap();
}
#endif

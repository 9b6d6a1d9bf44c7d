// Placeholder until the history lands.
#include "frame_history.h"

CKestFrameHistory* CKestFrameHistory::Create(uint32_t width, uint32_t height)
{
    return new CKestFrameHistory(width, height);
}
void CKestFrameHistory::Destroy(CKestFrameHistory* history) { delete history; }
CKestFrameHistory::CKestFrameHistory(uint32_t width, uint32_t height)
    : oldest(nullptr), frameWidth(width), frameHeight(height), startTime(kNoTime), span(0),
      bufferBytes(0)
{
}
CKestFrameHistory::~CKestFrameHistory() {}
int32_t CKestFrameHistory::StoreFrame(const uint8_t*, FrameTime, uint32_t) { return 1; }
void CKestFrameHistory::Clear() {}
void CKestFrameHistory::SetSpan(int64_t s) { span = s; }
const uint8_t* CKestFrameHistory::PinFrameAt(FrameTime, uint32_t*) { return nullptr; }
void CKestFrameHistory::UnpinFrame(const uint8_t*) {}

import sys

import cv2
import kestmotion

video = cv2.VideoCapture(sys.argv[1] if len(sys.argv) > 1 else 0)  # a file, or camera 0
fps = video.get(cv2.CAP_PROP_FPS) or 25
size = int(video.get(cv2.CAP_PROP_FRAME_WIDTH)), int(video.get(cv2.CAP_PROP_FRAME_HEIGHT))
with kestmotion.Processor(*size) as motion:
    motion.add_region("id=1,interval=400,hold=2,block=32x32,rect=0:11:7:17")
    motion.on_event = lambda e: print(f"{e.time:5.1f} s: {e.state}, blocks {e.box}")
    ok, frame = video.read()
    while ok:
        motion.process(frame, motion.frames / fps)  # BGR as OpenCV reads it; time in s
        ok, frame = video.read()

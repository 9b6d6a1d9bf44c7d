#!/usr/bin/env python3
"""Writes the frames motion_host reads: raw YUY2, 320x240, 70 frames at
25 fps. A still textured picture; from frame 10 to 29 a bright 48x48 square
moves 6 pixels a frame along rows 96 to 143; then it is gone and the picture
stays still for the rest, longer than the region's hold of one second.

usage: motion_host_frames.py OUT"""
import sys

WIDTH, HEIGHT, FRAMES = 320, 240, 70
SQUARE, TOP = 48, 96


def background():
    seed, luma = 12345, bytearray(WIDTH * HEIGHT)
    for i in range(WIDTH * HEIGHT):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        luma[i] = 40 + (seed >> 16) % 120
    return luma


def frame(luma, index):
    if 10 <= index < 30:
        left = 16 + (index - 10) * 6
        luma = bytearray(luma)
        for y in range(TOP, TOP + SQUARE):
            luma[y * WIDTH + left:y * WIDTH + left + SQUARE] = b"\xfa" * SQUARE
    yuy2 = bytearray(WIDTH * HEIGHT * 2)
    yuy2[0::2] = luma
    yuy2[1::2] = b"\x80" * (WIDTH * HEIGHT)
    return yuy2


def main():
    luma = background()
    with open(sys.argv[1], "wb") as out:
        for index in range(FRAMES):
            out.write(frame(luma, index))


main()

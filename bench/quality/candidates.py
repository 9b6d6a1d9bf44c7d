"""The model's option sets that the benchmark can run as detectors (by
name), from the plain contract to the combinations tried."""

from model import Options

MODELS = {
    # The library as it is: the contract, and the tool's defaults.
    "model-exact": Options(edge=False, light=False),
    "model": Options(),
    # One candidate at a time, on top of the tool's defaults.
    "mean": Options(half="mean"),
    "cap16": Options(cap=16),
    "cap24": Options(cap=24),
    "floor4": Options(floor=4),
    "floor6": Options(floor=6),
    "adapt": Options(adapt_q=4),
    "minb3": Options(min_blocks=3),
    "group3": Options(min_blocks=3, group=True),
    "refs5": Options(extra_refs=5),
    "shift4": Options(shift=4),
    "learn": Options(learn_up=2, learn_down=10),
    "dur300": Options(min_duration_ms=300),
}

MODELS.update(
    {
        "env": Options(spread=1),
        "mean+env": Options(half="mean", spread=1),
        "mean+env+cap16": Options(half="mean", spread=1, cap=16),
        "mean+env+dur300": Options(half="mean", spread=1, min_duration_ms=300),
        "mean+env+cap16+dur300": Options(half="mean", spread=1, cap=16, min_duration_ms=300),
        "mean+env+cap16+shift4": Options(half="mean", spread=1, cap=16, shift=4),
        "mean+env+cap16+dur300+shift4": Options(
            half="mean", spread=1, cap=16, min_duration_ms=300, shift=4
        ),
        "mean+env+cap16+minb2": Options(half="mean", spread=1, cap=16, min_blocks=2),
        "mean+env+cap16+learn": Options(half="mean", spread=1, cap=16, learn_up=4, learn_down=20),
    }
)

MODELS.update(
    {
        "erode": Options(erode=1),
        "mean+erode": Options(half="mean", erode=1),
        "erode+dur300": Options(erode=1, min_duration_ms=300),
        "mean+erode+dur300": Options(half="mean", erode=1, min_duration_ms=300),
        "erode+shift4": Options(erode=1, shift=4),
        "erode+T6": Options(erode=1, threshold=6),
        "mean+erode+T6": Options(half="mean", erode=1, threshold=6),
    }
)

MODELS.update(
    {
        "mean+floor3": Options(half="mean", floor=3),
        "mean+floor3+dur300": Options(half="mean", floor=3, min_duration_ms=300),
        "mean+floor3+dur200": Options(half="mean", floor=3, min_duration_ms=200),
        "mean+floor2+dur300": Options(half="mean", floor=2, min_duration_ms=300),
        "mean+floor3+cap32+dur300": Options(half="mean", floor=3, cap=32, min_duration_ms=300),
    }
)

MODELS.update(
    {
        "mean+erodeX": Options(half="mean", erode=1, erode_cross=True),
        "mean+floor3+erodeX": Options(half="mean", floor=3, erode=1, erode_cross=True),
        "mean+floor3+erodeX+dur200": Options(
            half="mean", floor=3, erode=1, erode_cross=True, min_duration_ms=200
        ),
        "mean+floor3+erodeX+T6": Options(half="mean", floor=3, erode=1, erode_cross=True, threshold=6),
        "mean+floor3+halfpel+dur200": Options(half="mean", floor=3, halfpel=True, min_duration_ms=200),
    }
)

_P = dict(half="mean", floor=3, phases=True)
MODELS.update(
    {
        "P": Options(**_P),
        "P+shift4": Options(**_P, shift=4),
        "P+shift4+dur200": Options(**_P, shift=4, min_duration_ms=200),
        "P+shift4+k3of4": Options(**_P, shift=4, persist=(3, 4)),
        "P+shift4+switch4": Options(**_P, shift=4, robust_share=4),
        "P+shift4+switch4+k3of4": Options(**_P, shift=4, robust_share=4, persist=(3, 4)),
        "P+shift4+switch2+k3of4": Options(**_P, shift=4, robust_share=2, persist=(3, 4)),
    }
)

_F = dict(half="mean", floor=3, phases=True, shift=4)
MODELS.update(
    {
        "F1": Options(**_F, robust_share=4),
        "F2": Options(**_F, robust_share=4, min_duration_ms=200),
        "F3": Options(**dict(_F, floor=2), robust_share=4, min_duration_ms=200),
        "F4": Options(**_F, robust_share=4, min_duration_ms=200, threshold=7),
        "F6": Options(**_F, robust_share=1, min_duration_ms=200),
        "F7": Options(**_F, robust_share=1),
    }
)

MODELS.update(
    {
        "F1+minb2": Options(**_F, robust_share=4, min_blocks=2),
        "F1+minb2+prev": Options(**_F, robust_share=4, min_blocks=2, previous=True),
        "F1+prev+dur100": Options(**_F, robust_share=4, previous=True, min_duration_ms=100),
        "F1+minb2+prev+dur100": Options(**_F, robust_share=4, min_blocks=2, previous=True, min_duration_ms=100),
    }
)

# The library's own rules for F1 (Options.library), and with them what the
# tool's defaults and its documented options turn on.
MODELS.update(
    {
        "L1": Options(**_F, robust_share=4, library=True),
        "L2": Options(**_F, robust_share=4, library=True, min_duration_ms=200),
    }
)

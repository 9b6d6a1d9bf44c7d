"""The model's option sets that the benchmark can run as detectors
(model:NAME), from the plain contract to the combinations tried."""

from model import Options

MODELS = {
    "model-exact": Options(edge=False, light=False),
    "model": Options(),
}

"""Image helpers the engines share."""

# Modes of more than eight bits per sample: converting them straight to RGB
# or L clips every value above 255, so a 16-bit greyscale scan turns white.
_WIDE_MODES = ("I", "I;16", "I;16L", "I;16B", "I;16N")


def eight_bit(image):
    """`image` with samples of at most eight bits: a 16-bit greyscale image
    scaled down to L, any other image unchanged."""
    if image.mode in _WIDE_MODES:
        return image.convert("I").point(lambda v: v / 256).convert("L")
    return image

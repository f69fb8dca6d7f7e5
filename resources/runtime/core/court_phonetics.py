"""The live worker's hotword correction: a case's terms (names of parties,
places, companies) written back in their exact form wherever the recogniser
produced them in another letter case. Its own module so the rule can grow
(sound-alike matching) without touching the worker's protocol."""


def apply_hotwords(text, hotwords):
    """Returns `text` with every occurrence of a hotword, compared without
    regard to case, replaced by the hotword as the lawyer typed it."""
    for word in hotwords:
        if not word:
            continue
        lower_word = word.lower()
        at = text.lower().find(lower_word)
        while at >= 0:
            text = text[:at] + word + text[at + len(word):]
            at = text.lower().find(lower_word, at + len(word))
    return text

"""The case-processing tool run by the back end as `python -m core.cli`.

Standard library only: the back end copies this folder into the vault and
runs it with the runtime's interpreter, working folder the vault root.
"""

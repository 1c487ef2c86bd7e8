#!/usr/bin/env python3
# Listens on the accessibility bus as a screen reader does and appends what it
# hears to the file named first, one line per event: the event type, its
# detail, the source's role and name, tab-separated. Runs until it is stopped.
import sys

import pyatspi

heard_file = open(sys.argv[1], "a", buffering=1, encoding="utf-8")


def heard(event):
    try:
        role = event.source.getRoleName()
        name = event.source.name
    except Exception:  # the source went away before it could be asked
        return
    heard_file.write(f"{event.type}\t{event.detail1}\t{role}\t{name}\n")


# Name changes too, as a screen reader asks for them: they keep the names
# the library caches up to date.
pyatspi.Registry.registerEventListener(
    heard,
    "object:state-changed:focused",
    "object:state-changed:showing",
    "object:property-change:accessible-name",
)
heard_file.write("ready\n")
pyatspi.Registry.start()

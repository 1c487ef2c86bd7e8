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


# Every object event, as a screen reader registers for them: each one costs it
# a look at the source, so tests count them.
pyatspi.Registry.registerEventListener(heard, "object:")
heard_file.write("ready\n")
pyatspi.Registry.start()

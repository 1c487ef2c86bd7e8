#!/usr/bin/env python3
# Listens on the accessibility bus as a screen reader does and appends what it
# hears to the file named first, one line per event: the event type, its
# detail, the source's role (its Atspi.Role constant, ROLE_PUSH_BUTTON: the
# role's printed name differs between at-spi2-core releases) and name,
# tab-separated, and for a focused control the text it shows where that
# differs from its name. Runs until it is stopped.
import sys
import time

from gi.repository import Gio, GLib


def await_accessibility_bus(limit=60):
    """Waits until the bus launcher answers on the session bus: it takes its
    name a moment after it starts (longer on a busy machine), and pyatspi
    gives up for good when it finds no accessibility bus."""
    session = Gio.bus_get_sync(Gio.BusType.SESSION)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, None,
                              Gio.DBusCallFlags.NONE, 1000, None)
            return
        except GLib.Error:
            time.sleep(0.05)


await_accessibility_bus()

import pyatspi  # noqa: E402 (needs the accessibility bus up)

heard_file = open(sys.argv[1], "a", buffering=1, encoding="utf-8")


def shown_text(source, name):
    """What a focused control shows as text, where that is not its name (a
    combo box's chosen item); empty otherwise."""
    try:
        text = source.queryText()
        value = text.getText(0, text.characterCount)
    except Exception:  # no text interface
        return ""
    return "" if value == name else value


def heard(event):
    try:
        role = str(pyatspi.Role(int(event.source.getRole())))
        name = event.source.name
        extra = ""
        if event.type.startswith("object:state-changed:focused") and event.detail1:
            value = shown_text(event.source, name)
            extra = f"\t{value}" if value else ""
    except Exception:  # the source went away before it could be asked
        return
    heard_file.write(f"{event.type}\t{event.detail1}\t{role}\t{name}{extra}\n")


# Every object event, as a screen reader registers for them: each one costs it
# a look at the source, so tests count them.
pyatspi.Registry.registerEventListener(heard, "object:")
heard_file.write("ready\n")
pyatspi.Registry.start()

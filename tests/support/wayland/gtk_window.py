#!/usr/bin/env python3
# A GTK 4 window for tests, as a user's document or chat window is: opened
# full screen on the monitor whose connector is argv[1], showing argv[2] in
# its left half and argv[3] in its right half (RRGGBB) from its very first
# frame, then never drawn again. Prints "shown T" once its first frame went
# to the compositor (T: the monotonic clock's nanoseconds then), or "no
# monitor" and exits when there is no such monitor.
import sys
import time

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def monitor_named(display, connector):
    monitors = display.get_monitors()
    for i in range(monitors.get_n_items()):
        monitor = monitors.get_item(i)
        if monitor.get_connector() == connector:
            return monitor
    return None


def half(colour):
    box = Gtk.Box(hexpand=True, vexpand=True)
    provider = Gtk.CssProvider()
    css = "box { background-color: #%s; }" % colour
    try:
        provider.load_from_string(css)
    except AttributeError:  # GTK before 4.12
        provider.load_from_data(css.encode(), -1)
    box.get_style_context().add_provider(provider, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    return box


def main():
    connector, left, right = sys.argv[1], sys.argv[2], sys.argv[3]
    app = Gtk.Application(application_id=None)

    def activate(_app):
        display = Gdk.Display.get_default()
        monitor = monitor_named(display, connector)
        if monitor is None:
            print("no monitor", flush=True)
            app.quit()
            return
        window = Gtk.ApplicationWindow(application=app, decorated=False)
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, homogeneous=True)
        row.append(half(left))
        row.append(half(right))
        window.set_child(row)
        window.fullscreen_on_monitor(monitor)

        def first_frame(clock):
            clock.disconnect(handler[0])
            print("shown %d" % time.clock_gettime_ns(time.CLOCK_MONOTONIC), flush=True)

        handler = [0]

        def realized(widget):
            clock = widget.get_frame_clock()
            handler[0] = clock.connect("after-paint", first_frame)

        window.connect("realize", realized)
        window.present()

    app.connect("activate", activate)
    # Ends when the test closes standard input or sends SIGTERM.
    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_IN,
                      lambda *_: app.quit() or False)
    app.run([])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# A GTK 4 window for tests, as a user's document or chat window is: opened
# full screen on the monitor whose connector is argv[1], showing argv[2] in
# its left half and argv[3] in its right half (RRGGBB) from its very first
# frame, then never drawn again. Prints "shown T" once its first frame went
# to the compositor (T: the monotonic clock's nanoseconds then), or "no
# monitor" and exits when there is no such monitor.
import os
import sys
import time

os.environ.setdefault("GTK_A11Y", "none")
# Without a GPU, GTK's GL and Vulkan renderers give buffers that a compositor
# rendering in software does not show; cairo's are shared memory.
os.environ.setdefault("GSK_RENDERER", "cairo")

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


def load_css(display, css):
    provider = Gtk.CssProvider()
    if hasattr(provider, "load_from_string"):
        provider.load_from_string(css)
    else:  # GTK before 4.12, whose bindings vary in how they take the length
        try:
            provider.load_from_data(css.encode())
        except TypeError:
            provider.load_from_data(css.encode(), -1)
    Gtk.StyleContext.add_provider_for_display(display, provider, Gtk.STYLE_PROVIDER_PRIORITY_USER)


def half(name):
    box = Gtk.Box(hexpand=True, vexpand=True)
    box.add_css_class(name)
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
        load_css(display, "window, .left, .right { background: none; }"
                 " .left { background-color: #%s; } .right { background-color: #%s; }" % (left, right))
        window = Gtk.ApplicationWindow(application=app, decorated=False)
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, homogeneous=True)
        row.append(half("left"))
        row.append(half("right"))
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

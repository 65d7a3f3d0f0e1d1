"""Asks *IDN? of a USB instrument through pyvisa-py and pyusb, and prints
the reply without its newline. Run it under umockdev's preload library to
reach the emulated bus of morvelt-usb-sim."""
import sys

import pyvisa

TIMEOUT_MS = 2000


def main():
    manager = pyvisa.ResourceManager("@py")
    instrument = manager.open_resource(sys.argv[1])
    instrument.timeout = TIMEOUT_MS
    reply = instrument.query("*IDN?")
    instrument.close()
    manager.close()
    sys.stdout.write(reply.rstrip("\n") + "\n")


if __name__ == "__main__":
    main()

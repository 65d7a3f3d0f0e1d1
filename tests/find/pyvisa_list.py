"""Lists resources the way a pyvisa user does, one name a line:

    pyvisa_list.py LIBRARY     pyvisa (ctypes backend) through LIBRARY, our
                               VISA library: ResourceManager(LIBRARY)
                               .list_resources(), which calls viFindRsrc and
                               viFindNext
    pyvisa_list.py @py         pyvisa-py, which lists what it can by itself
                               (USBTMC devices through pyusb; in Debian 12's
                               0.5.1 no LAN search)

Run it in the private network of the test LAN, and under umockdev's preload
library to reach the emulated USB bus."""
import sys

import pyvisa

EVERY_RESOURCE = "?*"


def main():
    manager = pyvisa.ResourceManager(sys.argv[1])
    names = manager.list_resources(EVERY_RESOURCE if sys.argv[1] == "@py" else "?*::INSTR")
    manager.close()
    for name in names:
        print(name)


if __name__ == "__main__":
    main()

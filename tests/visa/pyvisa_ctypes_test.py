#!/usr/bin/python3
"""pyvisa's ctypes backend, a VISA user we did not write, with our library
against morvelt-sim, over VXI-11 and HiSLIP: every call goes through the
signatures pyvisa declares for the standard's functions (the widths of
attribute values, of the status byte, the 256-byte string buffers).

usage: pyvisa_ctypes_test.py LIBRARY SIM
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sim_launcher import SimLauncher  # noqa: E402

import pyvisa  # noqa: E402
# The machine's own serial ports stay out of the list this test expects empty.
os.environ["MORVELT_VISA_SERIAL_SEARCH_MS"] = "0"
from pyvisa import constants, errors  # noqa: E402

IDENTITY = "Morvelt,Sim,42,1.0"
library = None
sim_path = None


class PyvisaWithOurLibrary(unittest.TestCase):
    def setUp(self):
        self.sim = SimLauncher(sim_path, ["--identity", IDENTITY, "--port", "0",
                                          "--portmapper-port", "0", "--hislip-port", "0"])
        self.addCleanup(self.sim.stop)
        self.rm = pyvisa.ResourceManager(library)
        self.addCleanup(self.rm.close)
        self.addresses = {"vxi11": self.sim.fixed_port_address(),
                          "hislip": self.sim.hislip_address()}

    def test_resource_info_is_what_pyvisa_parses_itself(self):
        # Not a USB name without its interface number: pyvisa writes
        # interface 0 into the canonical name, where the standard takes the
        # lowest-numbered USBTMC interface, which need not be 0; ours
        # leaves the number out.
        for name in ("TCPIP::192.168.200.200::INSTR", "TCPIP::192.168.200.200::7020::SOCKET",
                     "USB::0x1D50::0x6A01::MV0001::2::INSTR", "TCPIP::h::hislip0::INSTR"):
            with self.subTest(name=name):
                ours = self.rm.visalib.parse_resource_extended(self.rm.session, name)
                theirs = pyvisa.highlevel.VisaLibraryBase.parse_resource_extended(
                    self.rm.visalib, self.rm.session, name)
                self.assertEqual(ours, theirs)
        # Nothing to find here (the machine's serial ports are left out):
        # an empty list, not an error.
        self.assertEqual(self.rm.list_resources(), ())

    def test_open_query_attributes_status_byte_and_clear(self):
        for transport, address in self.addresses.items():
            with self.subTest(transport=transport):
                instrument = self.rm.open_resource(address, read_termination="\n",
                                                   write_termination="\n", timeout=1234)
                self.assertEqual(instrument.timeout, 1234)
                self.assertEqual(instrument.query("*IDN?"), IDENTITY)
                self.assertEqual(instrument.interface_type, constants.InterfaceType.tcpip)
                self.assertEqual(instrument.resource_info.resource_class, "INSTR")
                attribute = instrument.get_visa_attribute
                self.assertEqual(attribute(constants.VI_ATTR_TCPIP_ADDR), "127.0.0.1")
                self.assertEqual(attribute(constants.VI_ATTR_TCPIP_IS_HISLIP),
                                 transport == "hislip")
                self.assertEqual(attribute(constants.VI_ATTR_TERMCHAR), ord("\n"))
                self.assertTrue(attribute(constants.VI_ATTR_TERMCHAR_EN))
                self.assertEqual(attribute(constants.VI_ATTR_RSRC_MANF_NAME), "morvelt")
                self.assertEqual(attribute(constants.VI_ATTR_RSRC_LOCK_STATE),
                                 constants.AccessModes.no_lock)
                instrument.timeout = None
                self.assertEqual(attribute(constants.VI_ATTR_TMO_VALUE), constants.VI_TMO_INFINITE)
                instrument.timeout = 1000
                with self.assertRaises(errors.VisaIOError) as refused:
                    instrument.set_visa_attribute(constants.VI_ATTR_IO_PROT,
                                                  constants.IOProtocol.hs488)
                self.assertEqual(refused.exception.error_code,
                                 constants.StatusCode.error_nonsupported_attribute_state)
                instrument.write("*IDN?")
                self.assertEqual(instrument.read_stb() & 0x10, 0x10)
                instrument.clear()
                self.assertEqual(instrument.read_stb() & 0x10, 0)
                instrument.close()

    def test_shared_and_exclusive_locks_between_two_resources(self):
        for transport, address in self.addresses.items():
            with self.subTest(transport=transport):
                first = self.rm.open_resource(address, read_termination="\n",
                                              write_termination="\n")
                second = self.rm.open_resource(address, read_termination="\n",
                                               write_termination="\n")
                key = first.lock()
                with self.assertRaises(errors.VisaIOError) as refused:
                    second.query("*IDN?")
                self.assertEqual(refused.exception.error_code,
                                 constants.StatusCode.error_resource_locked)
                with second.lock_context(requested_key=key) as shared:
                    self.assertEqual(shared, key)
                    self.assertEqual(second.query("*IDN?"), IDENTITY)
                first.unlock()
                first.lock_excl()
                self.assertEqual(first.get_visa_attribute(constants.VI_ATTR_RSRC_LOCK_STATE),
                                 constants.AccessModes.exclusive_lock)
                with self.assertRaises(errors.VisaIOError):
                    second.query("*IDN?")
                first.close()
                self.assertEqual(second.query("*IDN?"), IDENTITY)
                second.close()


def main():
    global library, sim_path
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    library, sim_path = sys.argv[1], sys.argv[2]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(PyvisaWithOurLibrary)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The Python launcher's reading of the ready line, what it does with a
simulator that never becomes ready or ends badly, its command form, and the
verdict table as verdicts.py reads it from verdicts.h."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_launcher  # noqa: E402
import verdicts  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def stand_in(script, start_deadline_s=sim_launcher.START_DEADLINE_S):
    """A shell runs the script in place of the simulator, whose path it
    ignores."""
    return sim_launcher.SimLauncher("unused", [], start_deadline_s,
                                    run_under=["/bin/sh", "-c", script, "stand-in"])


def no_child_left():
    try:
        os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        return True
    return False


class ReadyLineTest(unittest.TestCase):
    def test_reads_the_port_and_keeps_whatever_follows(self):
        for line, port, more in (("ready 40123", 40123, []), ("ready 1", 1, []),
                                 ("ready 65535", 65535, []),
                                 ("ready 40123 hislip 4880", 40123, ["hislip", "4880"]),
                                 ("ready 40123 4880", 40123, ["4880"])):
            with self.subTest(line=line):
                ready = sim_launcher.parse_ready_line(line)
                self.assertIsNotNone(ready)
                self.assertEqual((ready.port, ready.more), (port, more))
        for line in ("", "ready", "ready ", "ready  40123", "Ready 40123", "readying 40123",
                     "ready 0", "ready 65536", "ready 0040123", "ready 401x", "ready -1",
                     "ready +1", "ready \u0664\u0660", "40123", "cannot listen on 127.0.0.1"):
            with self.subTest(line=line):
                self.assertIsNone(sim_launcher.parse_ready_line(line))

    def test_hislip_port_is_the_word_after_hislip(self):
        for line, port in (("ready 40123 hislip 4880", 4880), ("ready 40123", 0),
                           ("ready 40123 hislip", 0), ("ready 40123 4880", 0),
                           ("ready 40123 hislip 65536", 0), ("ready 40123 hislip 4880 more", 0)):
            with self.subTest(line=line):
                self.assertEqual(sim_launcher.hislip_port_of(sim_launcher.parse_ready_line(line)),
                                 port)


    def test_further_transports_come_as_word_and_port_pairs(self):
        for line, hislip, socket in (("ready 40123 hislip 4880 socket 5025", 4880, 5025),
                                     ("ready 40123 socket 5025 hislip 4880", 4880, 5025),
                                     ("ready 40123 hislip 4880", 4880, 0),
                                     ("ready 40123 hislip 4880 socket", 0, 0),
                                     ("ready 40123 hislip 4880 socket 0", 4880, 0)):
            with self.subTest(line=line):
                ready = sim_launcher.parse_ready_line(line)
                self.assertEqual((sim_launcher.hislip_port_of(ready),
                                  sim_launcher.socket_port_of(ready)), (hislip, socket))


class LauncherTest(unittest.TestCase):
    def test_another_first_line_or_silence_fails_the_start_and_ends_the_process(self):
        for script, deadline_s, says in (
                ("echo 'listening on 40123'; exec tail -f /dev/null", 20, "listening on 40123"),
                ("exec tail -f /dev/null", 0.3, "never said it was ready")):
            with self.subTest(says=says):
                with self.assertRaises(sim_launcher.SimNotReady) as raised:
                    stand_in(script, deadline_s)
                self.assertIn(says, str(raised.exception))
                self.assertTrue(no_child_left())

    def test_stop_gives_the_exit_status(self):
        with stand_in("echo 'ready 40123 hislip 4880'; exec tail -f /dev/null") as killed:
            self.assertEqual(killed.port, 40123)
            self.assertEqual(killed.ready_line.more, ["hislip", "4880"])
            self.assertEqual(killed.fixed_port_address("[::1]"), "TCPIP::[::1],40123::INSTR")
        self.assertEqual(killed.stop(), -15)
        clean = stand_in("tail -f /dev/null & trap 'kill $!; exit 0' TERM; "
                         "echo 'ready 40123'; wait")
        self.assertEqual(clean.stop(), 0)
        self.assertTrue(no_child_left())

    def test_command_form_runs_the_command_beside_the_simulator(self):
        # The stand-in is the "simulator" the command form starts.
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        script = os.path.join(directory.name, "sim")
        with open(script, "w") as f:
            f.write("#!/bin/sh\ntail -f /dev/null & trap 'kill $!; exit 0' TERM\n"
                    "echo 'ready 40123 hislip 4880'\nwait\n")
        os.chmod(script, 0o755)
        completed = subprocess.run(
            [sys.executable, os.path.join(HERE, "sim_launcher.py"), script, "--some-option", "--",
             "/bin/sh", "-c", 'echo "$MORVELT_SIM_PORT/$MORVELT_SIM_READY"; exit 3'],
            stdout=subprocess.PIPE, text=True)
        self.assertEqual(completed.stdout, "40123/ready 40123 hislip 4880\n")
        self.assertEqual(completed.returncode, 3)

    def test_command_form_passes_the_socket_port_on(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        script = os.path.join(directory.name, "sim")
        with open(script, "w") as f:
            f.write("#!/bin/sh\ntail -f /dev/null & trap 'kill $!; exit 0' TERM\n"
                    "echo 'ready 40123 hislip 4880 socket 5025'\nwait\n")
        os.chmod(script, 0o755)
        completed = subprocess.run(
            [sys.executable, os.path.join(HERE, "sim_launcher.py"), script, "--",
             "/bin/sh", "-c", 'echo "$MORVELT_SIM_SOCKET_PORT"'],
            stdout=subprocess.PIPE, text=True)
        self.assertEqual(completed.stdout, "5025\n")
        self.assertEqual(completed.returncode, 0)


class VerdictsTest(unittest.TestCase):
    def test_the_table_is_read_whole_from_the_header(self):
        self.assertEqual(sorted(verdicts.VERDICT_LINES), [0, 1, 2, 3, 4, 6, 8, 9])
        for code, lines in verdicts.VERDICT_LINES.items():
            self.assertTrue(lines.endswith("\n") and "\\" not in lines, code)
        self.assertEqual(verdicts.VERDICT_LINES[1].count("\n"), 2)
        self.assertEqual(verdicts.verdict_text(4), verdicts.VERDICT_LINES[4] + "\n")
        self.assertEqual(verdicts.verdict_text(7), verdicts.UNKNOWN_VERDICT + "\n")
        self.assertTrue(verdicts.UNKNOWN_VERDICT.startswith("An unknown error"))


if __name__ == "__main__":
    unittest.main()

"""The README's shell and Python blocks, run as written against the emulator.

Every command of a `sh` block is matched by one entry of COMMANDS: it is run and must succeed, served in the
background (the emulator), run as a host until it has answered the emulator and then stopped with SIGTERM,
or left out for the reason given. A command that no entry knows fails the test, so a README line that is added
or changed is either run here or left out on purpose. The one Python block, the host sample, runs against an
emulator that hands it an item and cancels a long generation.

Run in namespaces of their own (run_isolated.sh): the README's fixed ports and install prefixes are the
test's alone.
"""
import os
import re
import signal

import pytest

from newcomer import BUILD, PYTHON, SOURCE, Process, start_emulator

README = os.path.join(SOURCE, "README.md")
SITE = "/usr/local/lib/python3.11/dist-packages"

RUN, SERVE, HOST, SKIP = "run", "serve", "host", "skip"

# (pattern the whole command matches, what to do, a check after a run or the reason for a skip)
COMMANDS = [
    (r"scripts/demo\b.*", RUN, None),
    (r"scripts/test\b.*", SKIP, "the suite this test belongs to"),
    (r"cmake --preset default && cmake --build --preset default( --target vandelor-emulator)?", RUN, None),
    (r"cmake --preset default && cmake --build --preset default --target vp_bench && .*", SKIP,
     "the benchmarks run for minutes; they are run by hand"),
    (r"build/default/vandelor-emulator --port 50051 .*", SERVE, None),
    (r"(\w+=\S+ )*/usr/bin/python3 examples/echo_host.py .*", HOST, None),
    (r"cmake --install build/default --prefix /opt/vandelor", RUN,
     "/opt/vandelor/lib/cmake/vandelor_protocol/vandelor_protocolConfig.cmake"),
    (r"cmake --install build/default --component python", RUN, SITE + "/vandelor_protocol/__init__.py"),
    (r"cmake --install build/default --component python --prefix /opt/vandelor", RUN,
     "/opt/vandelor/lib/python3.11/dist-packages/vandelor_protocol/__init__.py"),
    (r"PYTHONPATH=/opt/vandelor/lib/python3\.11/dist-packages /usr/bin/python3 -c 'import vandelor_protocol'", RUN,
     None),
    (r"podman build .*", SKIP, "no image builder or registry in CI; newcomer_kubernetes checks the manifest"),
    (r"kubectl .*", SKIP, "needs a cluster; newcomer_kubernetes runs the Deployment's container command"),
]


def readme_blocks(language):
    text = open(README).read()
    return [m.group(1) for m in re.finditer(r"^```%s\n(.*?)^```" % language, text, re.M | re.S)]


def shell_commands(blocks=None):
    """Each command of the sh blocks, continuation lines joined, its trailing comment dropped."""
    commands = []
    for block in readme_blocks("sh") if blocks is None else blocks:
        pending = ""
        for line in block.splitlines():
            pending += line
            if pending.endswith("\\"):
                pending = pending[:-1]
                continue
            command = re.sub(r"\s+#.*$", "", pending).strip()
            pending = ""
            if command and not command.startswith("#"):
                commands.append(command)
    return commands


def entry_for(command):
    matches = [entry for entry in COMMANDS if re.fullmatch(entry[0], command)]
    assert len(matches) == 1, "README command %r matches %d entries of COMMANDS" % (command, len(matches))
    return matches[0]


def test_every_readme_command_is_known():
    commands = shell_commands()
    assert commands, "no sh block found in README.md"
    for command in commands:
        entry_for(command)
    # An entry that no command matches any more is a README change this test has not followed.
    for entry in COMMANDS:
        assert any(re.fullmatch(entry[0], c) for c in commands), "no README command matches %r" % entry[0]


def test_installs_follow_a_build_in_their_block():
    # A fresh clone has nothing to install until it is built.
    for block in readme_blocks("sh"):
        commands = shell_commands([block])
        for n, command in enumerate(commands):
            if command.startswith("cmake --install "):
                assert any("cmake --build " in c for c in commands[:n]), "no build before %r" % command


def emulator_item_ids(command):
    return [spec.split(":")[1] for spec in re.findall(r"--item '([^']*)'", command)]


def test_readme_shell_commands_run_as_written(tmp_path):
    env = dict(os.environ, JOBS=os.environ.get("JOBS", "4"))
    served = []
    try:
        for n, command in enumerate(shell_commands()):
            _, action, check = entry_for(command)
            log = str(tmp_path / ("%02d.log" % n))
            if action == SKIP:
                continue
            if action == RUN:
                step = Process(command, log, shell=True, env=env)
                status = step.process.wait(timeout=900)
                assert status == 0, "%r failed (status %d):\n%s" % (command, status, step.text())
                step.kill()
                if check:
                    assert os.path.exists(check), "%r did not put %s in place" % (command, check)
            elif action == SERVE:
                emulator = Process(command, log, shell=True, env=env)
                emulator.wait_for("^emulator: listening on 127.0.0.1:50051")
                served.append((emulator, emulator_item_ids(command)))
            elif action == HOST:
                assert served, "%r runs before an emulator is started" % command
                emulator, items = served[-1]
                host = Process(command, log, shell=True, env=env)
                # The host gets the emulator's items.
                for item in items:
                    emulator.wait_for(r"^emulator: item %s finished" % re.escape(item), alive=host)
                status, _ = host.terminate(timeout=60)
                text = host.text()
                host.kill()
                assert status == 0, "%r ended with status %d:\n%s" % (command, status, text)
                # One stop for the SIGTERM, one at the interpreter's exit.
                assert text.count("Stopping runner...") == 2, text
        for emulator, items in served:
            out = emulator.text()
            if "u1" in items:
                assert 'emulator: output for u1: SUCCESS "echo: hello"' in out, out
    finally:
        for emulator, _ in served:
            emulator.kill()


def test_readme_python_sample_answers_and_stops_a_cancelled_generation(tmp_path):
    samples = readme_blocks("python")
    assert len(samples) == 1, "README.md has %d python blocks; this test knows the host sample only" % len(samples)
    sample = tmp_path / "sample.py"
    sample.write_text(samples[0])
    words = " ".join("w%d" % i for i in range(100))  # 20 s at the sample's 0.2 s per word
    emulator, base = start_emulator(tmp_path, "--item", "unary:u1:hello", "--item", "generate:g1:" + words,
                                    "--cancel", "g1@1")
    env = dict(os.environ, VANDELOR_BASE=base, VANDELOR_PAT="readme-pat",
               PYTHONPATH=os.path.join(BUILD, "python"))
    host = Process([PYTHON, str(sample)], str(tmp_path / "host.log"), env=env)
    try:
        emulator.wait_for(r'^emulator: output for u1: SUCCESS "echo: hello"')
        emulator.wait_for(r"^emulator: item g1 finished: call cancelled by the runner")
        # stop() waits for the item in hand: a generation that went on would hold it for the rest of its 20 s.
        status, took = host.terminate(timeout=60)
        assert status == 0, host.text()
        assert took < 10, "the sample took %.1f s to stop after SIGTERM:\n%s" % (took, host.text())
        assert host.text().count("Stopping runner...") == 2, host.text()
    finally:
        host.kill()
        emulator.kill()

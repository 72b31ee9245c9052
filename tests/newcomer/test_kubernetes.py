"""The Kubernetes example against the code: the Deployment's container command, arguments and environment
run the Python echo host against the emulator until the three probes that the manifest wires answer 200 on
the health server; a SIGTERM then ends it within the pod's grace period, and soon, since the host stopped the
generation of the item that the emulator cancelled.

Runs in a network namespace of its own (run_isolated.sh), so the manifest's health port is free. The image is
not built: the container's script path is mapped to the file that the Containerfile copies there.
"""
import http.client
import os
import re
import time

import pytest
import yaml

from newcomer import BUILD, PYTHON, SOURCE, STARTUP, Process, start_emulator

DEPLOY = os.path.join(SOURCE, "deploy", "kubernetes")
PROBE_PATHS = {"livenessProbe": "/healthz/liveness", "readinessProbe": "/healthz/readiness",
               "startupProbe": "/healthz/startup"}
POD_NAME = "vandelor-echo-runner-6d9f7c5b8-x2k4q"


@pytest.fixture(scope="module")
def manifest():
    with open(os.path.join(DEPLOY, "echo-runner.yaml")) as f:
        docs = {doc["kind"]: doc for doc in yaml.safe_load_all(f) if doc}
    deployment = docs["Deployment"]
    pod = deployment["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    return docs["ConfigMap"], deployment, pod, container


def probe_port(container, probe):
    port = container[probe]["httpGet"]["port"]
    if isinstance(port, str):
        (port,) = [p["containerPort"] for p in container["ports"] if p.get("name") == port]
    return port


def test_deployment_shape(manifest):
    config_map, deployment, pod, container = manifest
    assert deployment["spec"]["replicas"] == 2
    assert deployment["spec"]["selector"]["matchLabels"].items() <= deployment["spec"]["template"]["metadata"][
        "labels"].items()
    for probe, path in PROBE_PATHS.items():
        assert container[probe]["httpGet"]["path"] == path, probe
        # The port the host serves its health server on.
        assert "--health-port=%d" % probe_port(container, probe) in container["args"], probe
    env = {e["name"]: e for e in container["env"]}
    assert env["VANDELOR_RUNNER_REPLICA_ID"]["valueFrom"] == {"fieldRef": {"fieldPath": "metadata.name"}}
    assert "secretKeyRef" in env["VANDELOR_PAT"]["valueFrom"]
    for name in ("VANDELOR_API_BASE", "VANDELOR_USER_ID"):
        ref = env[name]["valueFrom"]["configMapKeyRef"]
        assert ref["name"] == config_map["metadata"]["name"] and ref["key"] in config_map["data"], name
    assert {"cpu", "memory"} <= container["resources"]["requests"].keys()
    # The image holds the script the container runs.
    script = container["command"][-1]
    assert re.search(r"install .*examples/echo_host\.py %s\b" % re.escape(script),
                     open(os.path.join(DEPLOY, "Containerfile")).read()), script


def container_environment(config_map, container, api_base):
    """The container's environment as the kubelet makes it, with the ConfigMap's API base pointed at the
    emulator and a token in the Secret."""
    data = dict(config_map["data"], VANDELOR_API_BASE=api_base)
    secret = {"pat": "kubernetes-test-pat"}
    env = {}
    for entry in container["env"]:
        source = entry.get("valueFrom", {})
        if "value" in entry:
            env[entry["name"]] = entry["value"]
        elif "configMapKeyRef" in source:
            env[entry["name"]] = data[source["configMapKeyRef"]["key"]]
        elif "secretKeyRef" in source:
            env[entry["name"]] = secret[source["secretKeyRef"]["key"]]
        elif source.get("fieldRef", {}).get("fieldPath") == "metadata.name":
            env[entry["name"]] = POD_NAME
        else:
            raise AssertionError("no value for %r" % entry)
    return env


def expand(arg, env):
    # The kubelet's $(VAR) references in arguments.
    return re.sub(r"\$\((\w+)\)", lambda m: env[m.group(1)], arg)


def probe_status(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", path)
        return connection.getresponse().status
    except OSError:
        return None
    finally:
        connection.close()


def test_container_command_serves_the_probes_and_stops_within_the_grace_period(manifest, tmp_path):
    config_map, _, pod, container = manifest
    # A long generation cancelled after 1 s: 20 s of words at the echo host's 0.2 s per word.
    words = " ".join("w%d" % i for i in range(100))
    emulator, base = start_emulator(tmp_path, "--item", "unary:k1:hello", "--item", "generate:k2:" + words,
                                    "--cancel", "k2@1")
    env = container_environment(config_map, container, base)
    command = [PYTHON if c == PYTHON else os.path.join(SOURCE, "examples", "echo_host.py")
               for c in container["command"]]
    args = [expand(a, env) for a in container["args"]]
    host = Process(command + args, str(tmp_path / "host.log"),
                   env=dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"), **env))
    try:
        emulator.wait_for(r"^emulator: control connection from control-%s$" % re.escape(env["VANDELOR_RUNNER_ID"]),
                          alive=host)
        emulator.wait_for(r'^emulator: output for k1: SUCCESS "echo: hello"', alive=host)
        emulator.wait_for(r"^emulator: item k2 finished: call cancelled by the runner", alive=host)
        deadline = time.monotonic() + STARTUP
        statuses = {}
        while True:
            statuses = {probe: probe_status(probe_port(container, probe), container[probe]["httpGet"]["path"])
                        for probe in PROBE_PATHS}
            if all(s == 200 for s in statuses.values()):
                break
            assert host.process.poll() is None, host.text()
            assert time.monotonic() < deadline, statuses
            time.sleep(0.1)
        grace = pod["terminationGracePeriodSeconds"]
        status, took = host.terminate(timeout=grace)
        assert status == 0, host.text()
        assert took < grace
        # stop() waits for the item in hand: the host stopped its generation when the item was cancelled.
        assert took < 10, "%.1f s from SIGTERM to the end:\n%s" % (took, host.text())
    finally:
        host.kill()
        emulator.kill()

"""The sweep command on clusters it did not start, all on loopback: a cluster
secured by TLS with temporary certificates (a client with the certificate
gets the serial sweep's bytes; a client without it is refused with one line),
and a scheduler killed in the middle of a sweep (one line, the finished rows
kept, --resume completes them)."""

import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("distributed", exc_type=ImportError)
pytestmark = pytest.mark.skipif(shutil.which("openssl") is None or shutil.which("dask") is None,
                                reason="needs the openssl and dask programs")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def certificates(directory):
    """A certificate authority and one key and certificate it signed, for
    every party (scheduler, workers, client), valid for 127.0.0.1."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=thinwire test CA",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=directory)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "key.pem",
            "-out", "cert.csr", cwd=directory)
    (directory / "ext.cnf").write_text("subjectAltName = IP:127.0.0.1, DNS:localhost\n")
    openssl("x509", "-req", "-in", "cert.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "1", "-extfile", "ext.cnf", "-out", "cert.pem", cwd=directory)
    return {name: str(directory / f"{name}.pem") for name in ("ca", "cert", "key")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tls_options(certs):
    return ["--tls-ca-file", certs["ca"], "--tls-cert", certs["cert"], "--tls-key", certs["key"]]


def child_env(**extra):
    return dict(os.environ, **extra)


@pytest.fixture(scope="module")
def tls_cluster(tmp_path_factory):
    """(address, certificates) of a scheduler and one worker speaking TLS only."""
    directory = tmp_path_factory.mktemp("tls")
    certs = certificates(directory)
    address = f"tls://127.0.0.1:{free_port()}"
    port = address.rsplit(":", 1)[1]
    env = child_env()
    scheduler = subprocess.Popen(["dask", "scheduler", "--protocol", "tls", "--host", "127.0.0.1", "--port", port,
                                  "--no-dashboard", *tls_options(certs)], cwd=directory, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = subprocess.Popen(["dask", "worker", address, "--nthreads", "1", "--no-dashboard",
                               "--host", "127.0.0.1", "--protocol", "tls", *tls_options(certs)], cwd=directory,
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield address, certs
    finally:
        for process in (worker, scheduler):
            process.terminate()
        for process in (worker, scheduler):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def sweep(tmp_path, name, *args, env):
    return subprocess.run([sys.executable, "-m", "thinwire.cli.sweep", "--n-freq", "4", "--out", name, *args],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=180)


def test_a_tls_cluster_sweeps_for_its_certificate_holders_only(tls_cluster, tmp_path):
    address, certs = tls_cluster
    serial = sweep(tmp_path, "serial.csv", "--workers", "0", env=child_env())
    assert serial.returncode == 0, serial.stderr
    # Dask's own TLS configuration, as a user sets it: the certificate of the client.
    with_certificate = child_env(DASK_DISTRIBUTED__COMM__TLS__CA_FILE=certs["ca"],
                                 DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT=certs["cert"],
                                 DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY=certs["key"])
    deadline = time.monotonic() + 60
    while True:  # the worker may still be joining the scheduler
        secured = sweep(tmp_path, "tls.csv", "--scheduler", address, "--timeout", "20", env=with_certificate)
        if secured.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(1)
    assert secured.returncode == 0, secured.stderr
    assert (tmp_path / "tls.csv").read_bytes() == (tmp_path / "serial.csv").read_bytes()
    # The CA alone (no client certificate), and no TLS configuration at all.
    for env in (child_env(DASK_DISTRIBUTED__COMM__TLS__CA_FILE=certs["ca"]), child_env()):
        refused = sweep(tmp_path, "refused.csv", "--scheduler", address, "--timeout", "5", env=env)
        assert refused.returncode == 2, refused.stderr
        lines = refused.stderr.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith("thinwire-sweep: "), refused.stderr
        assert "Traceback" not in refused.stderr


def test_a_scheduler_killed_mid_sweep_is_one_line_and_keeps_the_rows(tmp_path):
    address = f"tcp://127.0.0.1:{free_port()}"
    env = child_env()
    scheduler = subprocess.Popen(["dask", "scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
                                  "--no-dashboard"], cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    worker = subprocess.Popen(["dask", "worker", address, "--nthreads", "1", "--host", "127.0.0.1",
                               "--no-dashboard"], cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        args = ["--n-seg", "201", "--n-freq", "24", "--out", "s.csv"]
        sweep_process = subprocess.Popen([sys.executable, "-m", "thinwire.cli.sweep", *args, "--scheduler", address,
                                          "--timeout", "30"], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
        out = tmp_path / "s.csv"
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and (not out.exists() or out.read_text().count("\n") < 3):
            time.sleep(0.05)
        scheduler.kill()
        _, stderr = sweep_process.communicate(timeout=120)
    finally:
        for process in (worker, scheduler):
            process.kill()
            process.wait()
    assert sweep_process.returncode == 2, stderr
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and "the connection to the Dask scheduler was lost" in lines[0], stderr
    kept = out.read_text().count("\n") - 1
    assert 2 <= kept < 24 and f"{kept} of 24 frequencies kept" in lines[0]
    assert sweep(tmp_path, "s.csv", *args[:-2], "--workers", "0", "--resume", env=env).returncode == 0
    whole = sweep(tmp_path, "whole.csv", *args[:-2], "--workers", "0", env=env)
    assert whole.returncode == 0 and out.read_bytes() == (tmp_path / "whole.csv").read_bytes()

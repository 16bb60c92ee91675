"""Probe targets, endpoints and cadences.

The shipped `targets.json` beside this module names public targets. The environment
variable AIRGAUGE_TARGETS_FILE names another file that replaces it: its target and
endpoint sections stand alone (a section it leaves out has no targets), while the
cadences (`profiles`) and link thresholds (`link`) it leaves out keep the shipped values.
"""

import copy
import json
import os

ENV_TARGETS_FILE = "AIRGAUGE_TARGETS_FILE"
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "targets.json")

TARGET_SECTIONS = ("icmp", "udp", "tcp", "http", "captive_portal", "dns", "throughput", "video",
                   "traceroute")
TIMING_SECTIONS = ("profiles", "link")
PROFILES = ("normal", "passive", "intensive")


class ConfigError(Exception):
    pass


def _load(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
    except OSError as e:
        raise ConfigError("cannot read targets file %s: %s" % (path, e.strerror or e))
    except ValueError as e:
        raise ConfigError("targets file %s is not valid JSON: %s" % (path, e))
    if not isinstance(data, dict):
        raise ConfigError("targets file %s must hold a JSON object" % path)
    return data


def _merge(base, over):
    out = copy.deepcopy(base)
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = _merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


class Config:
    def __init__(self, data, path):
        self.path = path
        self.data = data
        for name in TARGET_SECTIONS + TIMING_SECTIONS:
            if not isinstance(data.get(name, {}), dict):
                raise ConfigError("section %r of %s must be an object" % (name, path))

    def section(self, name):
        return self.data.get(name) or {}

    def get(self, section, key, default=None):
        value = self.section(section).get(key, default)
        return default if value is None else value

    def targets(self, section):
        value = self.section(section).get("targets") or []
        if not isinstance(value, list) or not all(isinstance(t, str) for t in value):
            raise ConfigError("%s.targets of %s must be a list of strings" % (section, self.path))
        return [t for t in value if t.strip()]

    def cadence(self, profile):
        profiles = self.section("profiles")
        return dict(profiles.get(profile) or profiles.get("normal") or {})


def load_config(environ=None):
    environ = os.environ if environ is None else environ
    shipped = _load(SHIPPED)
    path = environ.get(ENV_TARGETS_FILE) or ""
    if not path:
        return Config(shipped, SHIPPED)
    override = _load(path)
    data = {k: v for k, v in override.items() if k not in TIMING_SECTIONS}
    for name in TIMING_SECTIONS:
        data[name] = _merge(shipped.get(name) or {}, override.get(name) or {})
    return Config(data, path)

"""Airgauge analysis package: the capture tool (`airgauge.cli`) and its probes."""

__version__ = "1.0.21"

"""Network probes of the capture tool."""

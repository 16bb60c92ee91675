// Probe protocols: display order, names and colours shared by every chart and list.

const PROTO_ORDER = ['ping', 'udp', 'tcp', 'http', 'dns', 'quic'];

const PROTO_NAMES = {
  ping: 'ICMP',
  udp: 'UDP',
  tcp: 'TCP',
  http: 'HTTP',
  dns: 'DNS',
  quic: 'QUIC',
};

const PROTO_COLORS = {
  ping: '#3B82F6',
  udp: '#F97316',
  tcp: '#10B981',
  http: '#8B5CF6',
  dns: '#EC4899',
  quic: '#06B6D4',
};

// Loss marks (a cross) on the latency charts.
const LOSS_COLOR = '#EF4444';
// Background band over a speed-test period.
const SPEED_TEST_COLOR = '#F59E0B';
// Width of the live latency chart's window, seconds.
const LIVE_WINDOW_SEC = 120;

'use strict';
// The port list as tevserial-monitor list prints it (tools/monitor/identity_text.cpp),
// from the identities the binding's listPorts() gives: the tests compare the two.
function deviceText(port) {
  if (port.device === null) return '-';
  return port.interfaceNumber === null ? port.device : `${port.device} interface ${port.interfaceNumber}`;
}

function listLines(ports) {
  const bus = (port) => port.bus || '-';
  const width = (text) => Math.max(0, ...ports.map(text).map((t) => t.length));
  const nameWidth = width((p) => p.port);
  const busWidth = Math.max(1, width(bus));
  const deviceWidth = Math.max(1, width(deviceText));
  return ports.map((p) => `  ${p.port.padEnd(nameWidth)}  ${(p.present ? 'present' : 'absent').padEnd(7)}  `
    + `${bus(p).padEnd(busWidth)}  ${deviceText(p).padEnd(deviceWidth)}  ${p.friendlyName}`);
}

// What the monitor prints for list: the count, then a line a port.
function listText(ports) {
  return [`${ports.length} serial port${ports.length === 1 ? '' : 's'}`, ...listLines(ports)];
}

module.exports = { deviceText, listLines, listText };

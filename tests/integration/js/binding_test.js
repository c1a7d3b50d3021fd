'use strict';
// The JavaScript binding against the real DLL, run by node.exe under Wine
// (binding_test.sh sets the scene). Every export by its own name, those
// added after the 22 on a port that is registered but not open; a port on
// the simulated scale (request, reply, every byte); a port on a silent scale
// ("Retry Over"); then, with the silent scale gone, both ends of its pair
// opened through the library and a burst sent from one to the other, every
// byte checked in order; a Port's line, modem lines, watch and reconnect() on
// a pair whose cable binding_test.sh pulls and puts back when asked; the
// module's and the .d.ts's names against the header's; the port list. Prints
// "PASS" last, or "FAIL: ..." and exits with 1.
// Usage: node binding_test.js MODULE_DIR DLL|"" SCALE SILENT SILENT_FAR STOP_FILE SIM_LOG CABLE CABLE_DIR HEADER
//   CABLE_DIR: binding_test.sh ends CABLE's pair when gone.request appears
//   there and makes it again when back.request does.
const fs = require('fs');
const assert = require('assert/strict');

const path = require('path');
const { listText } = require('./list_lines');

const [moduleDir, dll, scalePort, silentPort, silentFar, stopFile, simLog, cablePort, cableDir, header] =
  process.argv.slice(2);
const tev = require(moduleDir);

function step(text) {
  console.log(`== ${text}`);
}

function until(what, predicate, ms = 5000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const look = () => {
      if (predicate()) return resolve();
      if (Date.now() - started > ms) return reject(new Error(`no ${what} within ${ms} ms`));
      setTimeout(look, 5);
    };
    look();
  });
}

async function exportsByName(lib) {
  step('exports');
  const expected = ['AddSerialInfo', 'DeleteSerialInfo', 'GetSerialCount', 'Connect', 'Disconnect', 'GetConnected',
    'SendData', 'SetRecvProc', 'SetStateProc', 'SetTimeOut', 'GetTimeOut', 'SetRetryCount', 'GetRetryCount',
    'GetSerialInfo', 'SetSerialInfo', 'GetPortList', 'GetLibraryInfo', 'Initialize', 'ScanScale', 'SetCommand',
    'RunCommand', 'SetSerialList', 'SetLineSettings', 'GetLineSettings', 'SetModemLines', 'GetModemStatus',
    'GetPortError', 'SetLineWatch', 'GetLineWatch', 'SetWriteTimeout', 'GetWriteTimeout', 'GetPortIdentities',
    'SetPortDevice', 'GetOpenedPort', 'SetPortChangeProc', 'SetTrace',
    'GetTraceState'];
  for (const name of expected) {
    assert.equal(typeof lib[name], 'function', name);
    assert.equal(typeof lib.async[name], 'function', `async ${name}`);
  }
  const bytes = Buffer.from([9, 7, 255, 255, 255, 255, 255, 0xee]);
  assert.equal(lib.GetLibraryInfo(bytes), 7);
  assert.deepEqual([...bytes], [9, 7, 0, 2, 6, 4, 28, 0xee]);
  assert.equal(lib.GetLibraryInfo(null), 0);
  assert.throws(() => lib.GetLibraryInfo(Buffer.alloc(6)), RangeError, 'a block the library would write past');
  assert.equal(lib.GetPortList(null, 0), 0);
  assert.deepEqual([lib.Initialize(1), lib.Initialize(0), lib.ScanScale(), lib.SetCommand(5), lib.RunCommand(1, 2),
    lib.SetSerialList(1, 2)], [1, 0, 0, 0, 0, 0]);

  // Every field goes in and comes back as the header says, on either image.
  const onReceive = () => {};
  const onState = () => {};
  const info = {
    portNumber: -3, reserved0: 0xabcd, portName: 'COM69', userWord: 0xfffe, infoWord1: -1234, infoWord2: 4321,
    replyTimeout: 250, retryCount: 3, userByte1: 0x81, notifyMode: 0, baudCode: 13, defaultCommand: 0x44,
    recvValue: 7, stateValue: 8, userByte2: 0x99, reserved2: [1, 2, 3], userText: 'kept text', recvProc: onReceive,
    stateProc: onState, infoValue1: 0xfedcba98, infoValue2: 2, infoValue3: 3, infoValue4: 0x80000000,
  };
  assert.equal(lib.GetSerialCount(), 0);
  assert.equal(lib.AddSerialInfo({ ...info, recvProc: null, stateProc: null }), 1);
  // Before any callback in JavaScript exists, the calls that wait for a
  // port's threads may be made directly.
  assert.equal(lib.Connect({ portName: 'COM69' }), 0); // never linked
  assert.equal(lib.Disconnect({ portName: 'COM69' }), 0);
  assert.equal(lib.SendData({ portName: 'COM69', data: 'W\r' }), 0);
  assert.equal(lib.AddSerialInfo(info), 1);
  assert.equal(lib.GetSerialCount(), 2, 'adding a name again takes a new slot');
  // Now such a call could wait for a thread that waits for this one.
  for (const name of ['Connect', 'Disconnect', 'SendData', 'DeleteSerialInfo', 'SetLineSettings', 'SetModemLines',
    'SetLineWatch', 'SetPortChangeProc']) {
    assert.throws(() => lib[name]({ portName: 'COM69' }), new RegExp(`call library.async.${name}`));
  }
  assert.equal(await lib.async.SendData({ portName: 'COM69', data: [0x57, 0x0d] }), 0);
  assert.equal(lib.GetTimeOut({ portName: 'COM69' }), 250);
  assert.equal(lib.SetTimeOut({ portName: 'COM69', replyTimeout: 65535 }), 1);
  assert.equal(lib.GetTimeOut({ portName: 'COM69' }), 65535);
  assert.equal(lib.SetRetryCount({ portName: 'COM69', retryCount: 9 }), 1);
  assert.equal(lib.GetRetryCount({ portName: 'COM69' }), 9);
  assert.equal(lib.GetRetryCount({ portName: 'COM6' }), 0);
  assert.equal(lib.SetRecvProc({ portName: 'COM69', notifyMode: 2 }), 0);
  assert.equal(lib.SetStateProc({ ...info, notifyMode: 0 }), 1);
  assert.equal(lib.GetConnected({ portName: 'COM69' }), 0);
  // The reserved fields are left as the host had them.
  const out = { reserved0: 0x5555, reserved1: 0x6666, reserved2: [7, 7, 7], reserved3: [8, 8, 8, 8, 8, 8, 8, 8] };
  assert.equal(lib.GetSerialInfo('COM69', 0, out), 0);
  assert.deepEqual(out, { ...info, replyTimeout: 65535, retryCount: 9, reserved0: 0x5555, reserved1: 0x6666,
    reserved2: [7, 7, 7], reserved3: [8, 8, 8, 8, 8, 8, 8, 8] });
  assert.equal(lib.SetSerialInfo('COM69', 0, { ...info, userText: null, replyTimeout: 40 }), 1);
  const back = {};
  assert.equal(await lib.async.GetSerialInfo('COM69', 0, back), 0);
  assert.equal(back.userText, '');
  assert.equal(back.replyTimeout, 40);
  assert.equal(lib.SetSerialInfo('COM68', 0, info), 0);
  assert.equal(await lib.async.DeleteSerialInfo({ portName: 'ALL' }), 1);
  assert.equal(lib.GetSerialCount(), 0);
  assert.equal(await lib.async.DeleteSerialInfo({ portName: 'COM69' }), 0);
}

// The exports added after the 22, on a port that is registered but not open
// (its device is never linked). Callbacks in JavaScript exist by now, so the
// setters go through lib.async.
async function lineExports(lib) {
  step('line settings, modem lines, the last error and the watch');
  assert.equal(lib.AddSerialInfo({ portName: 'COM69', baudCode: 7 }), 1);
  const line = { bitsPerSecond: 31250, dataBits: 7, parity: 2, stopBits: 2, flowControl: 1, dtr: 0, rts: 0 };
  assert.equal(await lib.async.SetLineSettings('COM69', line), 1);
  const back = { reserved: [5, 5] };
  assert.equal(lib.GetLineSettings('COM69', back), 1);
  assert.deepEqual(back, { size: 16, ...line, reserved: [0, 0] });
  assert.equal(await lib.async.SetLineSettings('COM69', { ...line, dataBits: 9 }), 0);
  assert.equal(lib.GetPortError('COM69'), 87, 'ERROR_INVALID_PARAMETER');
  assert.equal(await lib.async.SetLineSettings('COM69', { ...line, dataBits: 8, size: 12 }), 0, 'another size');
  assert.equal(await lib.async.SetLineSettings('COM69', null), 0);
  // RTS/CTS drives RTS itself; DTR is the host's.
  assert.equal(await lib.async.SetModemLines('COM69', 1, -1), 1);
  assert.equal(await lib.async.SetModemLines('COM69', -1, 1), 0);
  assert.equal(lib.GetLineSettings('COM69', back), 1);
  assert.deepEqual(back, { size: 16, ...line, dtr: 1, reserved: [0, 0] });
  const status = [0xdead];
  assert.equal(lib.GetModemStatus('COM69', status), 0, 'a port that is not open');
  assert.deepEqual(status, [0xdead], 'a refused call leaves the value alone, as the export does');
  assert.equal(lib.GetModemStatus('COM6', status), 0, 'no such port');
  assert.deepEqual(status, [0xdead]);
  assert.equal(lib.GetModemStatus('COM69', null), 0);
  const watch = { events: 0x7, reconnect: 1, reconnectMs: 250 };
  assert.equal(await lib.async.SetLineWatch('COM69', watch), 1);
  const watched = {};
  assert.equal(lib.GetLineWatch('COM69', watched), 1);
  assert.deepEqual(watched, { size: 16, ...watch });
  assert.equal(await lib.async.SetLineWatch('COM69', { events: 0x8 }), 0, 'an unknown watch');
  assert.equal(await lib.async.Connect({ portName: 'COM69' }), 0);
  assert.notEqual(lib.GetPortError('COM69'), 0, 'why the device did not open');
  for (const name of ['GetLineSettings', 'GetLineWatch']) assert.equal(lib[name]('COM6', {}), 0, `${name} of no port`);
  assert.equal(lib.GetPortError('COM6'), 0);
  assert.equal(lib.GetWriteTimeout('COM69'), 0, 'the default');
  assert.equal(lib.SetWriteTimeout('COM69', 1500), 1);
  assert.equal(lib.GetWriteTimeout('COM69'), 1500);
  assert.equal(lib.SetWriteTimeout('COM6', 1500), 0, 'no such port');
  const trace = {};
  assert.equal(lib.GetTraceState(trace), 0, 'off');
  assert.equal(trace.on, 0);
  assert.equal(trace.path, '');
  assert.equal(lib.SetTrace(null, null), 1, 'off, as it was');
  assert.equal(lib.SetTrace('Q:\\no\\such\\folder\\t.trace', { dataBytes: 16 }), 0);
  assert.equal(lib.GetTraceState(trace), 0);
  assert.deepEqual([trace.on, trace.error, trace.path], [0, 3, 'Q:\\no\\such\\folder\\t.trace'],
    'ERROR_PATH_NOT_FOUND, and where');
  assert.equal(lib.SetTrace('t.trace', { size: 12 }), 0, 'another size');
  assert.equal(await lib.async.DeleteSerialInfo({ portName: 'COM69' }), 1);
}

async function scaleReply(lib) {
  step(`a request to the scale on ${scalePort}`);
  const port = lib.port(scalePort, { baudCode: 7, replyTimeout: 500, retryCount: 2, portNumber: 5 });
  const log = [];
  port.on('state', (event) => log.push(`state ${event.code} ${event.text}`));
  let reply = Buffer.alloc(0);
  const records = [];
  port.on('data', (bytes, record) => {
    reply = Buffer.concat([reply, bytes]);
    records.push(record);
  });
  await port.connect();
  assert.deepEqual(log, ['state 1 OnConnect'], 'OnConnect is emitted before connect() resolves');
  assert.equal(port.connected, true);
  assert.equal(await port.send('W\r', { tag: 1 }), true);
  assert.deepEqual(log, ['state 1 OnConnect', 'state 5 SendData']);
  await until('whole reply', () => reply.includes('\n'));
  await port.close();
  assert.equal(reply.toString('latin1'), 'ST,GS,+0001.25,kg\r\n');
  for (const record of records) {
    assert.equal(record.portName, scalePort);
    assert.equal(record.portNumber, 5);
    assert.equal(record.recordKind, 3);
    assert.equal(record.receivedFlag, 1);
    assert.equal(record.frameTag, 1);
    assert.equal(record.command, 0);
    assert.equal(record.length, record.data.length);
  }
  assert.deepEqual(log, ['state 1 OnConnect', 'state 5 SendData'], 'no Retry Over after the reply');
  assert.equal(lib.GetSerialCount(), 0, 'close() removes the port');
}

async function silentScale(lib) {
  step(`a request to the silent scale on ${silentPort}`);
  const port = lib.port(silentPort, { baudCode: 7, replyTimeout: 150, retryCount: 2 });
  const events = [];
  port.on('state', (event, record) => events.push({ ...event, kind: record.recordKind, command: record.command }));
  port.on('data', () => events.push('data'));
  await port.connect();
  assert.equal(await port.send(Buffer.from('W\r'), { tag: 7 }), true);
  await until('Retry Over', () => events.some((e) => e.code === tev.EVENT_RETRY_OVER));
  await port.close();
  assert.deepEqual(events.slice(0, 3), [
    { code: 1, text: 'OnConnect', kind: 3, command: 4 },
    { code: 5, text: 'SendData', kind: 3, command: 4 },
    { code: 8, text: 'Retry Over', kind: 3, command: 4 },
  ]);
  assert.ok(events.slice(2).every((e) => e.code === 8 && e.text === 'Retry Over'), 'only Retry Over follows');
  fs.writeFileSync(stopFile, '');
  await until('stopped scale', () => fs.existsSync(simLog) && fs.readFileSync(simLog, 'latin1').includes('scale-sim stopped'));
}

async function burst(lib) {
  step(`a burst from ${silentFar} to ${silentPort}`);
  const near = lib.port(silentPort, { baudCode: 13 });
  const far = lib.port(silentFar, { baudCode: 13 });
  const frame = Buffer.alloc(60000);
  for (let i = 0; i < frame.length; i++) frame[i] = (i * 7 + (i >> 8)) & 0xff;
  let received = Buffer.alloc(0);
  let blocks = 0;
  near.on('data', (bytes) => {
    received = Buffer.concat([received, bytes]);
    blocks++;
  });
  const farEvents = [];
  far.on('state', (event) => farEvents.push(event.text));
  await near.connect();
  await far.connect();
  assert.equal(await far.send(frame, { tag: 2 }), true);
  await until('whole burst', () => received.length >= frame.length, 10000);
  await far.close();
  await near.close();
  assert.equal(received.length, frame.length);
  assert.ok(received.equals(frame), 'the burst arrived byte for byte, in order');
  assert.deepEqual(farEvents, ['OnConnect', 'SendData']);
  console.log(`burst: ${received.length} bytes in ${blocks} blocks`);
}

// Every TEVSERIAL_ name of the header is in the module without the prefix,
// with the header's value, and declared in the .d.ts with the same value.
function names() {
  step('names against the header');
  const defined = new Map();
  for (const [, name, value] of fs.readFileSync(header, 'latin1')
    .matchAll(/^#define TEVSERIAL_((?:EVENT|PARITY|STOP_BITS|FLOW|MODEM|WATCH|IDENTITY|PORT|ERROR)_\w+)\s+(0x[0-9a-fA-F]+|\d+)u?\b/gm)) {
    defined.set(name, Number(value));
  }
  assert.ok(defined.size >= 35, `only ${defined.size} names found in ${header}`);
  const declared = new Map();
  for (const [, name, value] of fs.readFileSync(path.join(moduleDir, 'tevserial.d.ts'), 'latin1')
    .matchAll(/^export const (\w+): (0x[0-9a-fA-F]+|\d+);/gm)) {
    declared.set(name, Number(value));
  }
  for (const [name, value] of defined) {
    assert.equal(tev[name], value, `module ${name}`);
    assert.equal(declared.get(name), value, `tevserial.d.ts ${name}`);
  }
}

// A Port's controls on a cable of its own, then the watched device going away
// and coming back.
async function portControls(lib) {
  step(`line, modem lines, watch and reconnect() on ${cablePort}`);
  const line = { bitsPerSecond: 19200, dataBits: 8, parity: tev.PARITY_NONE, stopBits: tev.STOP_BITS_2 };
  const port = lib.port(cablePort, { baudCode: 7, line, watch: { events: tev.WATCH_DEVICE, reconnect: 1, reconnectMs: 100 } });
  const events = [];
  port.on('state', (event) => events.push(event.text));
  port.on('deviceGone', (record) => events.push(`deviceGone ${record.portName}`));
  port.on('deviceBack', (record) => events.push(`deviceBack ${record.portName}`));
  assert.equal(port.getLine(), null, 'not registered yet');
  assert.equal(port.getModemStatus(), null);
  await port.connect();
  assert.equal(port.connected, true);
  assert.deepEqual(port.getLine(), { size: 16, ...line, flowControl: 0, dtr: 0, rts: 0, reserved: [0, 0] },
    'the line given with the settings was set before the opening');
  assert.deepEqual(port.getWatch(), { size: 16, events: tev.WATCH_DEVICE, reconnect: 1, reconnectMs: 100 });

  assert.equal(await port.setLine({ ...line, dataBits: 9 }), false);
  assert.equal(port.lastError, 87, 'ERROR_INVALID_PARAMETER');
  assert.equal(await port.setLine({ ...line, bitsPerSecond: 38400 }), true, 'an open port takes a new line');
  assert.equal(port.getLine().bitsPerSecond, 38400);

  assert.equal(await port.reconnect(), true);
  assert.deepEqual(events, ['OnConnect', 'OnConnect'], 'reconnect() opened it again');
  assert.equal(port.getLine().bitsPerSecond, 38400, 'the line outlives a re-opening');

  fs.writeFileSync(path.join(cableDir, 'gone.request'), '');
  await until('Device Gone', () => events.includes(`deviceGone ${cablePort}`), 10000);
  assert.equal(port.connected, false, 'closed before "Device Gone"');
  assert.equal(port.getModemStatus(), null);
  // A pty takes no modem-line calls while open; a closed port keeps the
  // levels for its next opening.
  assert.equal(await port.setModemLines({ dtr: true }), true);
  assert.deepEqual([port.getLine().dtr, port.getLine().rts], [1, 0]);
  assert.equal(await port.setModemLines({ rts: true, dtr: false }), true);
  assert.deepEqual([port.getLine().dtr, port.getLine().rts], [0, 1]);
  assert.equal(await port.setModemLines({ dtr: true }), true, 'rts left out stays on');
  assert.deepEqual([port.getLine().dtr, port.getLine().rts], [1, 1]);
  fs.writeFileSync(path.join(cableDir, 'back.request'), '');
  await until('the re-opening', () => events.length >= 6, 10000);
  assert.deepEqual(events, ['OnConnect', 'OnConnect', 'Device Gone', `deviceGone ${cablePort}`, 'Device Back',
    `deviceBack ${cablePort}`, 'OnConnect'].slice(0, events.length));
  await until('OnConnect after Device Back', () => events.length === 7, 5000);
  assert.equal(port.connected, true);

  assert.equal(await port.setWatch({ events: 0 }), true);
  assert.deepEqual(port.getWatch(), { size: 16, events: 0, reconnect: 0, reconnectMs: 0 });
  assert.equal(await port.setWatch({ events: 0x8 }), false, 'an unknown watch');
  await port.close();
  await assert.rejects(port.reconnect(), /not connected/);
  assert.equal(await port.setLine(line), false, 'a removed port');

  // A refused setting fails connect() with the reason, and leaves no port behind.
  const bad = lib.port(cablePort, { line: { dataBits: 4 } });
  await assert.rejects(bad.connect(), (error) => error.code === 87 && /line settings were refused/.test(error.message));
  assert.equal(lib.GetSerialCount(), 0);
}

// The identities, printed as the monitor prints them; binding_test.sh
// compares the two. The list without identities names the same ports.
function portList(lib) {
  step('port list');
  const list = lib.listPorts();
  for (const line of listText(list)) console.log(line);
  console.log('== end of port list');
  const present = list.filter((p) => p.present).map((p) => p.port).sort();
  assert.deepEqual(lib.listPortEntries().map((e) => e.port).sort(), present, 'GetPortList has the attached ports');
}

async function main() {
  const lib = dll ? tev.load(dll) : tev.load();
  console.log(`node ${process.version} ${process.arch}, image ${lib.path}`);
  await exportsByName(lib);
  await lineExports(lib);
  await scaleReply(lib);
  await silentScale(lib);
  await burst(lib);
  await portControls(lib);
  names();
  portList(lib);
  console.log('PASS');
}

// An open port keeps the process alive: a failure ends it at once.
main().catch((error) => {
  console.log(`FAIL: ${error.stack || error}`);
  process.exit(1);
});

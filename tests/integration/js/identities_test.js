'use strict';
// The binding and the ports' identities, run by node.exe under Wine on the
// devices of ../tools/identity_fixture.sh (identities_test.sh sets the
// scene): listPorts() with every field, a Port named by its device (found,
// not attached, ambiguous), and watchPorts() seeing a device plugged in and
// pulled out, once each, in two watchers, and nothing after close(). Prints
// the list as the monitor prints it between "== port list" lines, "PASS"
// last, or "FAIL: ..." and exits with 1.
// Usage: node identities_test.js MODULE_DIR DLL|"" BASE
const assert = require('assert/strict');
const koffi = require('koffi');
const { listText } = require('./list_lines');

const [moduleDir, dll, baseText] = process.argv.slice(2);
const tev = require(moduleDir);
const base = Number(baseText);
const com = (offset) => `COM${base + offset}`;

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

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The device map as a driver writes it, through the registry of the prefix.
const advapi32 = koffi.load('advapi32.dll');
const HKEY_LOCAL_MACHINE = 0x80000002;
const RegOpenKeyExA = advapi32.func('long __stdcall RegOpenKeyExA(uintptr_t key, const char *name, uint32_t options, uint32_t access, _Out_ void **result)');
const RegSetValueExA = advapi32.func('long __stdcall RegSetValueExA(void *key, const char *name, uint32_t reserved, uint32_t type, const char *data, uint32_t size)');
const RegDeleteValueA = advapi32.func('long __stdcall RegDeleteValueA(void *key, const char *name)');
const RegCloseKey = advapi32.func('long __stdcall RegCloseKey(void *key)');
function onDeviceMap(action) {
  const key = [null];
  assert.equal(RegOpenKeyExA(HKEY_LOCAL_MACHINE, 'HARDWARE\\DEVICEMAP\\SERIALCOMM', 0, 0xf003f, key), 0, 'device map');
  try {
    action(key[0]);
  } finally {
    RegCloseKey(key[0]);
  }
}
const plugValue = `\\Device\\Silabser${base + 6}`;
const plugIn = () => onDeviceMap((key) => {
  assert.equal(RegSetValueExA(key, plugValue, 0, 1, com(6), com(6).length + 1), 0);
});
const pullOut = () => onDeviceMap((key) => RegDeleteValueA(key, plugValue));

function identities(lib) {
  step('identities');
  const list = lib.listPorts();
  const byName = new Map(list.map((p) => [p.port, p]));
  const port = (offset) => {
    const found = byName.get(com(offset));
    assert.ok(found, `${com(offset)} is listed`);
    return found;
  };
  assert.deepEqual(port(0), {
    flags: tev.IDENTITY_PRESENT | tev.IDENTITY_USB | tev.IDENTITY_SERIAL | tev.IDENTITY_DEVICE,
    port: com(0), friendlyName: `USB Serial Port (${com(0)})`, description: `USB Serial Port (${com(0)})`,
    manufacturer: 'FTDI', bus: 'FTDIBUS', instanceId: `FTDIBUS\\VID_0403+PID_6001+TEV${base}A\\0000`,
    serialNumber: `TEV${base}A`, location: '', present: true, vendorId: 0x0403, productId: 0x6001,
    interfaceNumber: null, device: `0403:6001:TEV${base}A`,
  });
  // No serial number: the instance name is the place on the bus.
  assert.equal(port(1).serialNumber, null);
  assert.equal(port(1).device, '067B:2303');
  assert.equal(port(1).location, 'Port_#0002.Hub_#0001');
  assert.equal(port(1).instanceId, `USB\\VID_067B&PID_2303\\5&2A3C1F0&0&${base}`);
  assert.equal(port(3).interfaceNumber, 0, 'the interface of the composite device');
  assert.equal(port(3).device, '2341:8036');
  assert.equal(port(3).manufacturer, 'Arduino LLC');
  for (const [offset, bus] of [[4, 'BTHENUM'], [5, 'ACPI']]) {
    assert.deepEqual([port(offset).bus, port(offset).vendorId, port(offset).productId, port(offset).device,
      port(offset).present], [bus, null, null, null, true], com(offset));
  }
  assert.equal(port(6).present, false, 'unplugged, still in the tree');
  assert.equal(port(6).flags & tev.IDENTITY_PRESENT, 0);
  assert.equal(port(6).device, `10C4:EA60:TEVU${base}`);
  // In the order of the COM numbers.
  const ours = list.filter((p) => byName.get(p.port) && /^COM\d+$/.test(p.port)).map((p) => Number(p.port.slice(3)));
  assert.deepEqual(ours, [...ours].sort((a, b) => a - b));
  step('port list');
  for (const line of listText(list)) console.log(line);
  console.log('== end of port list');
}

async function portsByDevice(lib) {
  step('ports named by their device');
  const scale = lib.port('scale', { device: `0403:6001:tev${base}` });
  assert.equal(scale.openedPort, null, 'not registered');
  const received = [];
  scale.on('data', (bytes) => received.push(bytes));
  await scale.connect();
  assert.equal(scale.openedPort, com(0));
  assert.equal(await scale.send('W\r', { tag: 1 }), true);
  await until('the weight', () => Buffer.concat(received).includes('\n'));
  assert.equal(Buffer.concat(received).toString('latin1'), 'ST,GS,+0006.25,kg\r\n');
  await scale.close();

  for (const [device, code, why] of [['10C4:EA60', tev.ERROR_DEVICE_NOT_FOUND, /no attached device is 10C4:EA60/],
    ['067B:2303', tev.ERROR_DEVICE_AMBIGUOUS, /more than one attached device is 067B:2303/],
    ['not a device', 87, /its device not a device was refused/]]) {
    const port = lib.port('by device', { device });
    await assert.rejects(port.connect(), (error) => error.code === code && why.test(error.message), device);
  }
  assert.equal(lib.GetSerialCount(), 0, 'a refused port leaves nothing registered');
}

async function watching(lib) {
  step('watchPorts');
  const seen = [];
  const first = await lib.watchPorts();
  const second = await lib.watchPorts();
  first.on('change', (kind, port) => { if (port.port === com(6)) seen.push(`first ${kind} ${port.present}`); });
  first.on('arrived', (port) => { if (port.port === com(6)) seen.push(`first arrived ${port.device}`); });
  second.on('removed', (port) => { if (port.port === com(6)) seen.push(`second removed ${port.friendlyName}`); });
  const plugged = Date.now();
  plugIn();
  await until('the arrival', () => seen.length >= 2);
  const arrivalMs = Date.now() - plugged;
  pullOut();
  await until('the removal', () => seen.length >= 4);
  await sleep(500); // nothing more comes
  // The kind's own event first, then 'change'.
  assert.deepEqual(seen, [`first arrived 10C4:EA60:TEVU${base}`, 'first arrived true',
    'first removed false', `second removed Silicon Labs CP210x USB to UART Bridge (${com(6)})`]);
  console.log(`arrival seen after ${arrivalMs} ms`);
  // Measured 20 to 35 ms from the registry write to the handler, through the
  // library's thread and the event loop; the bound is far looser.
  assert.ok(arrivalMs < 2000, `the arrival took ${arrivalMs} ms`);

  // The library's notice stops with the last watcher; none arrives after close().
  await second.close();
  await first.close();
  await first.close();
  plugIn();
  await sleep(700);
  pullOut();
  assert.equal(seen.length, 4, 'no notice after close()');
  // And it starts again.
  const again = await lib.watchPorts();
  let arrived = 0;
  again.on('arrived', (port) => { if (port.port === com(6)) arrived += 1; });
  plugIn();
  await until('the arrival after a new start', () => arrived === 1);
  pullOut();
  await again.close();
}

async function main() {
  const lib = dll ? tev.load(dll) : tev.load();
  console.log(`node ${process.version} ${process.arch}, image ${lib.path}`);
  identities(lib);
  await portsByDevice(lib);
  await watching(lib);
  console.log('PASS');
}

main().catch((error) => {
  console.log(`FAIL: ${error.stack || error}`);
  try { pullOut(); } catch (e) { /* the value may be gone already */ }
  process.exit(1);
});

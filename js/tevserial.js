'use strict';
// TEVSERIAL.dll for Node.js and Electron hosts, through the FFI package koffi.
//
// Two layers. A Library (load()) has every export of the DLL (the 22 and
// those added after them) under its own name, called as a C host calls it: plain objects for the records, numbers
// back; and each of them again under library.async, run on a worker thread.
// On top, Port: connect(), send(), close(), the line, the modem lines, the
// watch and reconnect(), with 'data' and 'state' events and one event for
// each watched kind; a port may be named by its device (settings.device).
// And the ports: listPorts() with each one's identity, watchPorts() for
// ports as they come and go.
//
// The library calls RecvProc and StateProc on its own threads. koffi runs a
// JavaScript callback called from another thread on the JavaScript thread and
// keeps the calling thread waiting until it has returned; so the functions
// registered here only copy the record (its data pointer is valid only during
// the call) into a queue and return, and the host's handlers run from that
// queue afterwards, in order. A call that waits for the library's threads
// (Connect, Disconnect, SendData, DeleteSerialInfo) made on the JavaScript
// thread while such a thread waits for it would never end: once a callback in
// JavaScript is registered, those four throw when called directly and are
// called through library.async, as Port does.
const fs = require('fs');
const path = require('path');
const { EventEmitter } = require('events');
const koffi = require('koffi');

const pointerSize = koffi.sizeof('void *');
const IMAGES = { ia32: 'x86', x64: 'x64' };

// The header's numbers, under the header's names without TEVSERIAL_.
const CONSTANTS = {
  EVENT_ON_CONNECT: 1,
  EVENT_SEND_DATA: 5,
  EVENT_RETRY_OVER: 8,
  EVENT_DEVICE_GONE: 20,
  EVENT_DEVICE_BACK: 21,
  EVENT_LINE_ERROR: 22,
  EVENT_MODEM_LINES: 23,
  PARITY_NONE: 0,
  PARITY_ODD: 1,
  PARITY_EVEN: 2,
  PARITY_MARK: 3,
  PARITY_SPACE: 4,
  STOP_BITS_1: 0,
  STOP_BITS_1_5: 1,
  STOP_BITS_2: 2,
  FLOW_NONE: 0,
  FLOW_RTS_CTS: 1,
  FLOW_DTR_DSR: 2,
  FLOW_XON_XOFF: 3,
  MODEM_CTS: 0x10,
  MODEM_DSR: 0x20,
  MODEM_RING: 0x40,
  MODEM_DCD: 0x80,
  WATCH_DEVICE: 0x1,
  WATCH_LINE_ERRORS: 0x2,
  WATCH_MODEM_LINES: 0x4,
  IDENTITY_PRESENT: 0x1,
  IDENTITY_USB: 0x2,
  IDENTITY_SERIAL: 0x4,
  IDENTITY_INTERFACE: 0x8,
  IDENTITY_DEVICE: 0x10,
  PORT_ARRIVED: 1,
  PORT_REMOVED: 2,
  ERROR_DEVICE_NOT_FOUND: 2,
  ERROR_DEVICE_AMBIGUOUS: 15250,
  TRACE_CALLS: 0x01,
  TRACE_EVENTS: 0x02,
  TRACE_DATA: 0x04,
  TRACE_FRAMES: 0x08,
  TRACE_LINE: 0x10,
  TRACE_ALL: 0x1f,
};
const { EVENT_DEVICE_GONE, EVENT_DEVICE_BACK, EVENT_LINE_ERROR, EVENT_MODEM_LINES } = CONSTANTS;
const COMMAND_LONG = 76; // 'L': SerialData.longLength is the frame length

// The records as tevserial.h lays them out: each field with its koffi type and
// its offset in the x86 and in the x64 image. koffi lays a struct out with the
// natural alignment of the process, which is what the image of the same
// bitness expects; the offsets are checked against it when this module loads.
function defineRecord(name, size, fields) {
  const members = {};
  for (const [field, type] of fields) members[field] = type;
  const type = koffi.struct(name, members);
  const column = pointerSize === 8 ? 1 : 0;
  const wrong = [];
  if (koffi.sizeof(type) !== size[column]) wrong.push(`size ${koffi.sizeof(type)}, not ${size[column]}`);
  for (const [field, , x86, x64] of fields) {
    const want = column ? x64 : x86;
    if (koffi.offsetof(type, field) !== want) wrong.push(`${field} at ${koffi.offsetof(type, field)}, not ${want}`);
  }
  if (wrong.length) throw new Error(`tevserial: koffi lays ${name} out otherwise than the library: ${wrong.join('; ')}`);
  return { type, fields: fields.map(([field, fieldType]) => [field, fieldType]) };
}

const SerialData = defineRecord('SerialData', [48, 64], [
  ['portNumber', 'int16_t', 0, 0],
  ['reserved0', 'uint16_t', 2, 2],
  ['portName', 'const char *', 4, 8],
  ['recordKind', 'uint8_t', 8, 16],
  ['receivedFlag', 'uint8_t', 9, 17],
  ['command', 'uint8_t', 10, 18],
  ['reserved1', 'uint8_t', 11, 19],
  ['infoWord1', 'int16_t', 12, 20],
  ['infoWord2', 'int16_t', 14, 22],
  ['frameTag', 'uint16_t', 16, 24],
  ['length', 'uint16_t', 18, 26],
  ['data', 'void *', 20, 32],
  ['infoValue1', 'uint32_t', 24, 40],
  ['infoValue2', 'uint32_t', 28, 44],
  ['infoValue3', 'uint32_t', 32, 48],
  ['infoValue4', 'uint32_t', 36, 52],
  ['longLength', 'uint32_t', 40, 56],
  ['reserved2', 'uint32_t', 44, 60],
]);

const RecvProc = koffi.proto('void __cdecl TevRecvProc(SerialData data)');
const StateProc = koffi.proto('void __cdecl TevStateProc(SerialData data)');

const SerialInfo = defineRecord('SerialInfo', [72, 96], [
  ['portNumber', 'int16_t', 0, 0],
  ['reserved0', 'uint16_t', 2, 2],
  ['portName', 'const char *', 4, 8],
  ['userWord', 'uint16_t', 8, 16],
  ['infoWord1', 'int16_t', 10, 18],
  ['infoWord2', 'int16_t', 12, 20],
  ['replyTimeout', 'uint16_t', 14, 22],
  ['retryCount', 'uint16_t', 16, 24],
  ['userByte1', 'uint8_t', 18, 26],
  ['notifyMode', 'uint8_t', 19, 27],
  ['baudCode', 'uint8_t', 20, 28],
  ['defaultCommand', 'uint8_t', 21, 29],
  ['reserved1', 'uint16_t', 22, 30],
  ['recvValue', 'uint32_t', 24, 32],
  ['stateValue', 'uint32_t', 28, 36],
  ['userByte2', 'uint8_t', 32, 40],
  ['reserved2', koffi.array('uint8_t', 3, 'Array'), 33, 41],
  ['userText', 'void *', 36, 48],
  ['recvProc', koffi.pointer(RecvProc), 40, 56],
  ['stateProc', koffi.pointer(StateProc), 44, 64],
  ['infoValue1', 'uint32_t', 48, 72],
  ['infoValue2', 'uint32_t', 52, 76],
  ['infoValue3', 'uint32_t', 56, 80],
  ['infoValue4', 'uint32_t', 60, 84],
  ['reserved3', koffi.array('uint8_t', 8, 'Array'), 64, 88],
]);

const StateEvent = defineRecord('StateEvent', [8, 16], [
  ['code', 'uint16_t', 0, 0],
  ['reserved', 'uint16_t', 2, 2],
  ['text', 'void *', 4, 8],
]);

// The records of the exports added after the 22: 16 bytes, size first, the
// same on both images.
const LineSettings = defineRecord('LineSettings', [16, 16], [
  ['size', 'uint32_t', 0, 0],
  ['bitsPerSecond', 'uint32_t', 4, 4],
  ['dataBits', 'uint8_t', 8, 8],
  ['parity', 'uint8_t', 9, 9],
  ['stopBits', 'uint8_t', 10, 10],
  ['flowControl', 'uint8_t', 11, 11],
  ['dtr', 'uint8_t', 12, 12],
  ['rts', 'uint8_t', 13, 13],
  ['reserved', koffi.array('uint8_t', 2, 'Array'), 14, 14],
]);

const LineWatch = defineRecord('LineWatch', [16, 16], [
  ['size', 'uint32_t', 0, 0],
  ['events', 'uint32_t', 4, 4],
  ['reconnect', 'uint32_t', 8, 8],
  ['reconnectMs', 'uint32_t', 12, 12],
]);

const TraceSettings = defineRecord('TraceSettings', [20, 20], [
  ['size', 'uint32_t', 0, 0],
  ['record', 'uint32_t', 4, 4],
  ['dataBytes', 'uint32_t', 8, 8],
  ['fileBytes', 'uint32_t', 12, 12],
  ['files', 'uint32_t', 16, 16],
]);

const TraceState = defineRecord('TraceState', [284, 284], [
  ['size', 'uint32_t', 0, 0],
  ['on', 'uint32_t', 4, 4],
  ['error', 'uint32_t', 8, 8],
  ['dropped', 'uint32_t', 12, 12],
  ['written', 'uint32_t', 16, 16],
  ['record', 'uint32_t', 20, 20],
  ['reserved', 'uint32_t', 24, 24],
  ['path', koffi.array('uint8_t', 256, 'Array'), 28, 28],
]);

const PortEntry = defineRecord('PortEntry', [512, 512], [
  ['port', koffi.array('uint8_t', 256, 'Array'), 0, 0],
  ['description', koffi.array('uint8_t', 256, 'Array'), 256, 256],
]);

// One port's identity (GetPortIdentities, SetPortChangeProc): no pointers,
// the same on both images. A later library may make it longer: a block of
// them is read by stepping each record's own size.
const PortIdentity = defineRecord('PortIdentity', [1296, 1296], [
  ['size', 'uint32_t', 0, 0],
  ['flags', 'uint32_t', 4, 4],
  ['vendorId', 'uint16_t', 8, 8],
  ['productId', 'uint16_t', 10, 10],
  ['interfaceNumber', 'int16_t', 12, 12],
  ['reserved', 'uint16_t', 14, 14],
  ['port', koffi.array('uint8_t', 64, 'Array'), 16, 16],
  ['friendlyName', koffi.array('uint8_t', 256, 'Array'), 80, 80],
  ['manufacturer', koffi.array('uint8_t', 256, 'Array'), 336, 336],
  ['bus', koffi.array('uint8_t', 64, 'Array'), 592, 592],
  ['instanceId', koffi.array('uint8_t', 256, 'Array'), 656, 656],
  ['serialNumber', koffi.array('uint8_t', 128, 'Array'), 912, 912],
  ['location', koffi.array('uint8_t', 256, 'Array'), 1040, 1040],
]);
const IDENTITY_TEXTS = ['port', 'friendlyName', 'manufacturer', 'bus', 'instanceId', 'serialNumber', 'location'];

// The identity comes as a plain pointer, decoded while the call lasts.
const PortChangeProc = koffi.proto('void __cdecl TevPortChangeProc(int change, void *port, void *context)');

// A record with every field present: koffi wants them all, the library reads
// them all (reserved ones included) and a host gives only those it sets.
function completeRecord(record, given) {
  const out = {};
  for (const [field, type] of record.fields) {
    if (given && given[field] !== undefined) out[field] = given[field];
    else if (typeof type === 'object' && type.length) out[field] = new Array(type.length).fill(0);
    else if (typeof type === 'object' || type.endsWith('*')) out[field] = null;
    else out[field] = 0;
  }
  return out;
}

// A record that starts with its own size: the size is this version's unless
// the host gives one.
function sizedRecord(record, given) {
  return completeRecord(record, { size: koffi.sizeof(record.type), ...given });
}

function toBytes(value) {
  if (value === null || value === undefined) return null;
  if (Buffer.isBuffer(value)) return value;
  if (typeof value === 'string') return Buffer.from(value, 'latin1');
  if (ArrayBuffer.isView(value)) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  return Buffer.from(value);
}

function commandByte(command) {
  if (typeof command === 'string') return command.length ? command.charCodeAt(0) & 0xff : 0;
  return command || 0;
}

// Text from the library is in the system's ANSI code page.
const ANSI_NAMES = { 874: 'windows-874', 932: 'shift_jis', 936: 'gbk', 949: 'euc-kr', 950: 'big5' };
function ansiDecoder(codePage) {
  try {
    return new TextDecoder(ANSI_NAMES[codePage] || `windows-${codePage}`);
  } catch (e) {
    return new TextDecoder('latin1');
  }
}

const EXPORTS = [
  'int __cdecl AddSerialInfo(SerialInfo info)',
  'int __cdecl DeleteSerialInfo(SerialInfo info)',
  'int __cdecl GetSerialCount()',
  'int __cdecl Connect(SerialInfo info)',
  'int __cdecl Disconnect(SerialInfo info)',
  'int __cdecl GetConnected(SerialInfo info)',
  'int __cdecl SendData(SerialData data)',
  'int __cdecl SetRecvProc(SerialInfo info)',
  'int __cdecl SetStateProc(SerialInfo info)',
  'int __cdecl SetTimeOut(SerialInfo info)',
  'int __cdecl GetTimeOut(SerialInfo info)',
  'int __cdecl SetRetryCount(SerialInfo info)',
  'int __cdecl GetRetryCount(SerialInfo info)',
  'int __cdecl GetSerialInfo(const char *portName, int unused, _Inout_ SerialInfo *info)',
  'int __cdecl SetSerialInfo(const char *portName, int unused, SerialInfo info)',
  'int __cdecl GetPortList(_Out_ void **list, int unused)',
  'int __cdecl GetLibraryInfo(_Inout_ uint8_t *bytes)',
  'int __cdecl Initialize(int mode)',
  'int __cdecl ScanScale()',
  'int __cdecl SetCommand(int value)',
  'int __cdecl RunCommand(int value1, int value2)',
  'int __cdecl SetSerialList(int value1, int value2)',
  'int __cdecl SetLineSettings(const char *portName, const LineSettings *line)',
  'int __cdecl GetLineSettings(const char *portName, _Inout_ LineSettings *line)',
  'int __cdecl SetModemLines(const char *portName, int dtr, int rts)',
  'int __cdecl GetModemStatus(const char *portName, _Out_ uint32_t *status)',
  'int __cdecl GetPortError(const char *portName)',
  'int __cdecl SetLineWatch(const char *portName, const LineWatch *watch)',
  'int __cdecl GetLineWatch(const char *portName, _Inout_ LineWatch *watch)',
  'int __cdecl SetWriteTimeout(const char *portName, uint32_t milliseconds)',
  'int __cdecl GetWriteTimeout(const char *portName)',
  'int __cdecl GetPortIdentities(_Out_ void **list, int unused)',
  'int __cdecl SetPortDevice(const char *portName, const char *device)',
  'int __cdecl GetOpenedPort(const char *portName, void *buffer, uint32_t size)',
  'int __cdecl SetPortChangeProc(TevPortChangeProc *proc, void *context)',
  'int __cdecl SetTrace(const char *path, const TraceSettings *settings)',
  'int __cdecl GetTraceState(_Inout_ TraceState *state)',
];

// The exports whose second argument is a record that starts with its size,
// and whether the library fills that record.
const SIZED_RECORDS = {
  SetLineSettings: { record: LineSettings, filled: false },
  GetLineSettings: { record: LineSettings, filled: true },
  SetLineWatch: { record: LineWatch, filled: false },
  GetLineWatch: { record: LineWatch, filled: true },
  SetTrace: { record: TraceSettings, filled: false },
};

// The exports that may wait for a port's threads (and so for a callback of
// that port in progress), which with callbacks in JavaScript wait for the
// JavaScript thread. The setters of the line and of the watch wait for a
// Close in progress (which waits for the port's threads) or end a re-opening
// of the port. Stopping the port notices waits for a notice in progress.
const WAITING_EXPORTS = ['Connect', 'Disconnect', 'SendData', 'DeleteSerialInfo', 'SetLineSettings', 'SetModemLines',
  'SetLineWatch', 'SetPortChangeProc'];

// The installed package carries the images in its own folder (x86/, x64/);
// the kit's js/ folder finds them beside it (../x86, ../x64).
function defaultImagePath() {
  const image = IMAGES[process.arch];
  if (!image) throw new Error(`tevserial: no image of TEVSERIAL.dll for a ${process.arch} process (x86 and x64 only)`);
  const inside = path.join(__dirname, image, 'TEVSERIAL.dll');
  return fs.existsSync(inside) ? inside : path.join(__dirname, '..', image, 'TEVSERIAL.dll');
}

class Library {
  constructor(imagePath) {
    this.path = imagePath || defaultImagePath();
    this.native = koffi.load(this.path);
    const kernel32 = koffi.load('kernel32.dll');
    this._heapFree = kernel32.func('int __stdcall HeapFree(void *heap, uint32_t flags, void *block)');
    this._getProcessHeap = kernel32.func('void * __stdcall GetProcessHeap()');
    this._ansi = ansiDecoder(kernel32.func('uint32_t __stdcall GetACP()')());
    // JavaScript function -> registered pointer
    this._callbacks = { recv: new Map(), state: new Map(), portChange: new Map() };
    this._watchers = new Set(); // the open PortWatchers
    this._watchQueue = Promise.resolve();
    this._portChange = null;
    this._functions = new Map(); // registered pointer -> JavaScript function
    this._texts = new Map(); // userText -> the buffer the library keeps pointing to
    this._queue = [];
    this._scheduled = false;
    this._ports = new Map(); // port name -> Port, for the records the Port callbacks get
    this.async = {};
    for (const declaration of EXPORTS) {
      const fn = this.native.func(declaration);
      const name = fn.info.name;
      const { args: convert, result: finish } = this._marshalling(name);
      const waits = WAITING_EXPORTS.includes(name);
      this[name] = (...args) => {
        if (waits && this._functions.size) {
          throw new Error(`tevserial: ${name} may wait for a thread that waits for this one (a callback in JavaScript); `
            + `call library.async.${name}`);
        }
        const native = convert(args);
        return finish(args, native, fn(...native));
      };
      this.async[name] = (...args) => new Promise((resolve, reject) => {
        const native = convert(args);
        fn.async(...native, (err, result) => (err ? reject(err) : resolve(finish(args, native, result))));
      });
    }
  }

  // How the arguments of an export go to koffi, and what comes back.
  _marshalling(name) {
    const same = (args, native, result) => result;
    const info = EXPORTS.some((d) => d.includes(` ${name}(SerialInfo info)`));
    const sized = SIZED_RECORDS[name];
    if (sized) {
      return {
        args: ([portName, record]) => [portName, record ? sizedRecord(sized.record, record) : null],
        // Filled in place, as GetSerialInfo is.
        result: (args, native, result) => {
          if (sized.filled && args[1]) Object.assign(args[1], native[1]);
          return result;
        },
      };
    }
    switch (name) {
      case 'SendData': return { args: ([data]) => [this.serialData(data || {})], result: same };
      case 'SetSerialInfo':
        return { args: ([portName, unused, record]) => [portName, unused || 0, this.serialInfo(record || {})], result: same };
      // The record is filled in place: the fields the library leaves alone
      // keep what the host put there.
      case 'GetSerialInfo':
        return {
          args: ([portName, unused, record]) => [portName, unused || 0, record ? this.serialInfo(record) : null],
          result: (args, native, result) => this._readBack(args[2], native[2], result),
        };
      case 'GetPortList':
      case 'GetPortIdentities':
        return { args: ([list, unused]) => [list || null, unused || 0], result: same };
      case 'SetPortChangeProc':
        return {
          args: ([proc, context]) => [typeof proc === 'function' ? this._portChangeCallback(proc) : proc || null,
            context || null],
          result: same,
        };
      // koffi writes an _Out_ array back whatever the call did; the export
      // leaves the host's value alone when it refuses, and so does this.
      case 'GetModemStatus':
        return {
          args: ([portName, status]) => [portName, status ? [0] : null],
          result: (args, native, result) => {
            if (result !== 0 && args[1]) args[1][0] = native[1][0];
            return result;
          },
        };
      // Filled in place, with the path as a string.
      case 'GetTraceState':
        return {
          args: ([state]) => [state ? sizedRecord(TraceState, { ...state, path: undefined }) : null],
          result: (args, native, result) => {
            if (args[0] && native[0].on !== undefined && native[0].size === koffi.sizeof(TraceState.type)) {
              const bytes = Buffer.from(native[0].path);
              const end = bytes.indexOf(0);
              Object.assign(args[0], native[0], { path: this._ansi.decode(bytes.subarray(0, end < 0 ? bytes.length : end)) });
            }
            return result;
          },
        };
      case 'GetLibraryInfo':
        return {
          args: ([bytes]) => {
            if (bytes && bytes.length < 7) throw new RangeError('tevserial: GetLibraryInfo writes 7 bytes');
            return [bytes || null];
          },
          result: same,
        };
      default:
        return { args: info ? ([record]) => [this.serialInfo(record || {})] : (args) => args, result: same };
    }
  }

  // A SerialInfo for the library from a plain object: callbacks may be
  // JavaScript functions (registered once, see callback()), userText a string
  // (kept alive here, as the library keeps only the pointer).
  serialInfo(info) {
    const out = completeRecord(SerialInfo, info);
    if (typeof out.recvProc === 'function') out.recvProc = this.callback(out.recvProc, 'recv');
    if (typeof out.stateProc === 'function') out.stateProc = this.callback(out.stateProc, 'state');
    if (typeof out.userText === 'string') out.userText = this._keptText(out.userText);
    return out;
  }

  // A SerialData for SendData from a plain object: data a Buffer, typed array,
  // array of bytes or string (bytes 0..255); length (and longLength for
  // command 'L') default to the data's length.
  serialData(data) {
    const out = completeRecord(SerialData, data);
    const bytes = toBytes(out.data);
    out.data = bytes;
    out.command = commandByte(out.command);
    if (data.length === undefined) out.length = bytes ? Math.min(bytes.length, 0xffff) : 0;
    if (data.longLength === undefined && out.command === COMMAND_LONG) out.longLength = bytes ? bytes.length : 0;
    return out;
  }

  _keptText(text) {
    let kept = this._texts.get(text);
    if (!kept) {
      kept = Buffer.from(`${text}\0`, 'latin1');
      this._texts.set(text, kept);
    }
    return kept;
  }

  _readBack(info, record, result) {
    if (!info) return result;
    Object.assign(info, record);
    for (const field of ['recvProc', 'stateProc']) {
      const fn = info[field] === null ? undefined : this._functions.get(BigInt(info[field]));
      if (fn) info[field] = fn;
    }
    if (info.userText !== null) info.userText = this._ansi.decode(this._cString(info.userText));
    return result;
  }

  _cString(pointer) {
    const bytes = [];
    for (let offset = 0; ; offset++) {
      const byte = koffi.decode(pointer, offset, 'uint8_t');
      if (byte === 0) break;
      bytes.push(byte);
    }
    return Uint8Array.from(bytes);
  }

  // The native callback for a JavaScript function, registered on first use and
  // kept as long as this Library: the library may call a pointer it was given
  // until the port is disconnected, and even then a callback in progress may
  // still run. kind 'recv' (RecvProc) or 'state' (StateProc). The function
  // gets a copy of the record: for received data `data` is a Buffer of the
  // block's bytes; for a state event `event` is { code, text }.
  callback(fn, kind) {
    const registered = this._callbacks[kind];
    if (!registered) throw new TypeError(`tevserial: callback kind '${kind}' is neither 'recv' nor 'state'`);
    let pointer = registered.get(fn);
    if (pointer === undefined) {
      const copy = kind === 'recv' ? (r) => this._receivedRecord(r) : (r) => this._stateRecord(r);
      pointer = koffi.register((record) => this._enqueue(fn, copy(record)), koffi.pointer(kind === 'recv' ? RecvProc : StateProc));
      registered.set(fn, pointer);
      this._functions.set(BigInt(pointer), fn);
    }
    return pointer;
  }

  _receivedRecord(record) {
    const data = record.data !== null && record.length > 0
      ? Buffer.from(koffi.decode(record.data, 'uint8_t', record.length)) : Buffer.alloc(0);
    return { ...record, data };
  }

  _stateRecord(record) {
    const event = record.data === null ? { code: 0, text: '' } : koffi.decode(record.data, StateEvent.type);
    const text = event.text === null ? '' : this._ansi.decode(this._cString(event.text));
    return { ...record, data: null, event: { code: event.code, text } };
  }

  _enqueue(fn, record) {
    this._queue.push({ fn, record });
    if (!this._scheduled) {
      this._scheduled = true;
      setImmediate(() => this._drain());
    }
  }

  _drain() {
    this._scheduled = false;
    const batch = this._queue;
    this._queue = [];
    for (let i = 0; i < batch.length; i++) {
      try {
        batch[i].fn(batch[i].record);
      } catch (error) {
        // The rest still goes out, after the error has reached the host.
        this._queue = batch.slice(i + 1).concat(this._queue);
        if (this._queue.length && !this._scheduled) {
          this._scheduled = true;
          setImmediate(() => this._drain());
        }
        throw error;
      }
    }
  }

  // Resolves once every record copied so far has been handed to its handler.
  delivered() {
    return new Promise((resolve) => this._enqueue(resolve, undefined));
  }

  // Every serial port of the machine, attached or not, with what it is:
  // GetPortIdentities's block read into plain objects (see identity()) and
  // released with HeapFree on the process heap, as the header says: the
  // block is the caller's whenever the pointer was set, also when the count
  // is 0. In the order of the COM numbers.
  listPorts() {
    const list = [null];
    const count = this.GetPortIdentities(list, 0);
    try {
      return this.readPortIdentities(list[0], count);
    } finally {
      this.freePortList(list[0]);
    }
  }

  // GetPortList's block read into { port, description } objects: the list
  // the library gave before it had identities.
  listPortEntries() {
    const list = [null];
    const count = this.GetPortList(list, 0);
    try {
      return this.readPortList(list[0], count);
    } finally {
      this.freePortList(list[0]);
    }
  }

  // The records of a GetPortIdentities block, each read at the offset its
  // predecessor's size gives.
  readPortIdentities(block, count) {
    const ports = [];
    if (block === null || block === undefined) return ports;
    for (let i = 0, offset = 0; i < count; i++) {
      const size = koffi.decode(block, offset, 'uint32_t');
      if (size < koffi.sizeof(PortIdentity.type)) break;
      ports.push(this.identity(koffi.decode(block, offset, PortIdentity.type)));
      offset += size;
    }
    return ports;
  }

  // A PortIdentity record as the package gives it: the texts as strings,
  // vendorId, productId, serialNumber and interfaceNumber null where the
  // flags say there is none, present a boolean, and device the form
  // SetPortDevice and the Port setting device take ("0403:6001:A5XK3RJT",
  // "0403:6001"; null for a port that is no USB device). description is the
  // friendly name, as listPortEntries() has it.
  identity(record) {
    const out = { flags: record.flags };
    for (const field of IDENTITY_TEXTS) out[field] = this._fieldText(record[field]);
    const usb = (record.flags & CONSTANTS.IDENTITY_USB) !== 0;
    const serial = (record.flags & CONSTANTS.IDENTITY_SERIAL) !== 0;
    const hex = (value) => value.toString(16).toUpperCase().padStart(4, '0');
    out.description = out.friendlyName;
    out.present = (record.flags & CONSTANTS.IDENTITY_PRESENT) !== 0;
    out.vendorId = usb ? record.vendorId : null;
    out.productId = usb ? record.productId : null;
    out.serialNumber = serial ? out.serialNumber : null;
    out.interfaceNumber = (record.flags & CONSTANTS.IDENTITY_INTERFACE) !== 0 ? record.interfaceNumber : null;
    out.device = usb ? `${hex(record.vendorId)}:${hex(record.productId)}${serial ? `:${out.serialNumber}` : ''}` : null;
    return out;
  }

  // The native PortChangeProc for a JavaScript function, registered once and
  // kept as long as this Library: the library calls it on its notice thread,
  // which koffi keeps waiting while it runs on the JavaScript thread; it
  // copies the identity and queues the call, as callback() does.
  _portChangeCallback(fn) {
    let pointer = this._callbacks.portChange.get(fn);
    if (pointer === undefined) {
      pointer = koffi.register((change, port) => {
        const identity = port === null ? null : this.identity(koffi.decode(port, PortIdentity.type));
        this._enqueue(fn, { change, port: identity });
      }, koffi.pointer(PortChangeProc));
      this._callbacks.portChange.set(fn, pointer);
      this._functions.set(BigInt(pointer), fn);
    }
    return pointer;
  }

  // Resolves with a PortWatcher that emits 'arrived' and 'removed' with the
  // port's identity as ports appear in the serial-device map and leave it
  // (SetPortChangeProc). Every watcher of this Library shares the library's
  // one process-wide notice; the ports attached when it starts are not
  // announced (listPorts() has them). Rejects when the notices cannot be
  // started.
  watchPorts() {
    const watcher = new PortWatcher(this);
    return this._watchStep(async () => {
      if (this._watchers.size === 0) {
        if (!this._portChange) {
          this._portChange = this._portChangeCallback(({ change, port }) => {
            const kind = change === CONSTANTS.PORT_ARRIVED ? 'arrived' : change === CONSTANTS.PORT_REMOVED ? 'removed' : null;
            if (kind && port) for (const each of this._watchers) each._notice(kind, port);
          });
        }
        if ((await this.async.SetPortChangeProc(this._portChange, null)) !== 1) {
          throw new Error('tevserial: the port notices could not be started (SetPortChangeProc)');
        }
      }
      this._watchers.add(watcher);
      watcher._started();
      return watcher;
    });
  }

  async _unwatch(watcher) {
    return this._watchStep(async () => {
      if (!this._watchers.has(watcher)) return;
      // The last one stops the library's notices; what they queued before
      // goes out to every watcher still here.
      if (this._watchers.size === 1) await this.async.SetPortChangeProc(null, null);
      await this.delivered();
      this._watchers.delete(watcher);
    });
  }

  // Starting and stopping the notices one after the other, in call order.
  _watchStep(step) {
    const done = this._watchQueue.then(step);
    this._watchQueue = done.catch(() => {});
    return done;
  }

  readPortList(block, count) {
    if (block === null || block === undefined || count <= 0) return [];
    return koffi.decode(block, PortEntry.type, count)
      .map((entry) => ({ port: this._fieldText(entry.port), description: this._fieldText(entry.description) }));
  }

  freePortList(block) {
    if (block !== null && block !== undefined) this._heapFree(this._getProcessHeap(), 0, block);
  }

  _fieldText(bytes) {
    const end = bytes.indexOf(0);
    return this._ansi.decode(Uint8Array.from(end < 0 ? bytes : bytes.slice(0, end)));
  }

  port(name, settings) {
    return new Port(this, name, settings);
  }

  _portCallbacks() {
    if (!this._portRecv) {
      this._portRecv = this.callback((record) => this._ports.get(record.portName || '')?._received(record), 'recv');
      this._portState = this.callback((record) => this._ports.get(record.portName || '')?._state(record), 'state');
    }
    return { recvProc: this._portRecv, stateProc: this._portState };
  }
}

// An emitter that keeps the Node.js process alive while it holds (a port
// open, a watcher running): the library's threads are not Node's, so nothing
// else would. unref() lets the process end anyway, as for a socket.
class HoldingEmitter extends EventEmitter {
  constructor() {
    super();
    this._keepAlive = null;
    this._ref = true;
  }

  _hold() {
    this._release();
    this._keepAlive = setInterval(() => {}, 0x7fffffff);
    if (!this._ref) this._keepAlive.unref();
  }

  _release() {
    if (this._keepAlive) clearInterval(this._keepAlive);
    this._keepAlive = null;
  }

  ref() {
    this._ref = true;
    if (this._keepAlive) this._keepAlive.ref();
    return this;
  }

  unref() {
    this._ref = false;
    if (this._keepAlive) this._keepAlive.unref();
    return this;
  }
}

// One port of a Library: connect() registers and opens it, send() writes a
// frame, close() disconnects and removes it; the line, the modem lines and
// the watch can be read and changed while it is registered, and reconnect()
// opens it again. Events: 'data' (bytes, record) for every received block,
// 'state' (event { code, text }, record) for every state event, and for the
// watched events also 'deviceGone' (record), 'deviceBack' (record),
// 'lineError' (counts, record) and 'modemLines' ({ on, changed }, record), in
// the order the library raised them. Each method resolves after the events
// it raised have been emitted. While open, the port keeps the process alive
// (unref() lets it end).
class Port extends HoldingEmitter {
  constructor(library, name, settings = {}) {
    super();
    if (typeof name !== 'string' || name === '') throw new TypeError('tevserial: a port needs a name');
    this.library = library;
    this.name = name;
    this.settings = { baudCode: 7, ...settings };
    this._open = false;
  }

  _info() {
    return { ...this.settings, portName: this.name, notifyMode: 0, ...this.library._portCallbacks() };
  }

  _registered() {
    return this.library._ports.get(this.name) === this && this._open;
  }

  // Whether the device is open now: false also after "Device Gone", until a
  // re-opening or reconnect() has opened it again.
  get connected() {
    return this._registered() && this.library.GetConnected({ portName: this.name }) === 1;
  }

  // The Windows error code of the port's last refused setting or failed
  // opening (GetPortError); 0 when none.
  get lastError() {
    return this.library.GetPortError(this.name);
  }

  // settings.line (a LineSettings) and settings.watch (a LineWatch), when
  // given, are set before the device is opened, so the first opening already
  // has them.
  async connect() {
    const lib = this.library;
    // Adding the name again would leave the open connection in a slot of its own.
    if (this._open) return;
    const holder = lib._ports.get(this.name);
    if (holder && holder !== this) throw new Error(`tevserial: ${this.name} is in use by another Port`);
    lib._ports.set(this.name, this);
    const info = this._info();
    lib.AddSerialInfo(info);
    lib.SetRecvProc(info);
    lib.SetStateProc(info);
    let refused = '';
    const { device } = this.settings;
    if (device && lib.SetPortDevice(this.name, device) !== 1) {
      refused = `its device ${device} was refused`;
    } else if (this.settings.line && (await lib.async.SetLineSettings(this.name, this.settings.line)) !== 1) {
      refused = 'its line settings were refused';
    } else if (this.settings.watch && (await lib.async.SetLineWatch(this.name, this.settings.watch)) !== 1) {
      refused = 'its watch was refused';
    } else if ((await lib.async.Connect(info)) !== 1) {
      const code = lib.GetPortError(this.name);
      if (device && code === CONSTANTS.ERROR_DEVICE_NOT_FOUND) refused = `no attached device is ${device}`;
      else if (device && code === CONSTANTS.ERROR_DEVICE_AMBIGUOUS) refused = `more than one attached device is ${device}`;
      else refused = 'cannot open it';
    }
    if (refused) {
      const code = lib.GetPortError(this.name);
      await lib.async.DeleteSerialInfo(info);
      await lib.delivered();
      lib._ports.delete(this.name);
      const error = new Error(`tevserial: ${this.name}: ${refused} (error ${code})`);
      error.code = code;
      throw error;
    }
    this._open = true;
    this._hold();
    await lib.delivered();
  }

  // Resolves true when every byte was written, false when not (the port is
  // not open, or the write failed or was short: such a frame is still re-sent).
  async send(bytes, { command = 0, tag = 0 } = {}) {
    const written = await this.library.async.SendData({ portName: this.name, command, frameTag: tag, data: bytes });
    await this.library.delivered();
    return written === 1;
  }

  // Closes the device and opens it again (Connect of an open port): the way to
  // open it by hand after "Device Gone", or to start a changed watch of the
  // modem lines. Resolves true when it is open again.
  async reconnect() {
    if (!this._registered()) throw new Error(`tevserial: ${this.name} is not connected (call connect())`);
    const opened = await this.library.async.Connect(this._info());
    await this.library.delivered();
    return opened === 1;
  }

  // LineSettings: a field left out is 0 (see tevserial.h for what 0 means in
  // each). Resolves true when the library took it; false when it refused it
  // (lastError says why) or the port is not registered. An open port gets it
  // at once.
  async setLine(line) {
    const done = await this.library.async.SetLineSettings(this.name, line);
    await this.library.delivered();
    return done === 1;
  }

  // The port's LineSettings, or null when it is not registered.
  getLine() {
    const line = {};
    return this.library.GetLineSettings(this.name, line) === 1 ? line : null;
  }

  // { dtr, rts }: true on, false off, left out unchanged.
  async setModemLines({ dtr, rts } = {}) {
    const level = (value) => (value === undefined || value === null ? -1 : value ? 1 : 0);
    const done = await this.library.async.SetModemLines(this.name, level(dtr), level(rts));
    await this.library.delivered();
    return done === 1;
  }

  // The MODEM_* bits that are on, or null when the port is not open.
  getModemStatus() {
    const status = [0];
    return this.library.GetModemStatus(this.name, status) === 1 ? status[0] : null;
  }

  // LineWatch: { events: WATCH_* bits, reconnect: 1 to re-open by itself,
  // reconnectMs }. Resolves true when the library took it.
  async setWatch(watch) {
    const done = await this.library.async.SetLineWatch(this.name, watch);
    await this.library.delivered();
    return done === 1;
  }

  // The port's LineWatch, or null when it is not registered.
  getWatch() {
    const watch = {};
    return this.library.GetLineWatch(this.name, watch) === 1 ? watch : null;
  }

  // Names the device the port opens from its next opening on (SetPortDevice):
  // an instance id or "VVVV:PPPP[:SERIAL]"; null or '' opens it by its name
  // again. true when the library took it (the port must be registered).
  setDevice(device) {
    const done = this.library.SetPortDevice(this.name, device || null) === 1;
    if (done) this.settings = { ...this.settings, device: device || undefined };
    return done;
  }

  // The COM port the port opened last ("COM7"; with a device, the one the
  // device had then), kept after "Device Gone"; null when it is not
  // registered or never opened (GetOpenedPort).
  get openedPort() {
    const buffer = Buffer.alloc(256);
    const length = this.library.GetOpenedPort(this.name, buffer, buffer.length);
    return length > 0 ? this.library._ansi.decode(buffer.subarray(0, length)) : null;
  }

  // The longest one write of a frame may take, in ms (0: the default, twice
  // its bytes' time on the line plus 2 s); true when the port is registered.
  setWriteTimeout(milliseconds) {
    return this.library.SetWriteTimeout(this.name, milliseconds) === 1;
  }

  getWriteTimeout() {
    return this.library.GetWriteTimeout(this.name);
  }

  async close() {
    const lib = this.library;
    if (lib._ports.get(this.name) !== this) return;
    const info = this._info();
    await lib.async.Disconnect(info);
    await lib.async.DeleteSerialInfo(info);
    await lib.delivered();
    lib._ports.delete(this.name);
    this._open = false;
    this._release();
  }

  _received(record) {
    this.emit('data', record.data, record);
  }

  _state(record) {
    this.emit('state', record.event, record);
    switch (record.event.code) {
      case EVENT_DEVICE_GONE: this.emit('deviceGone', record); break;
      case EVENT_DEVICE_BACK: this.emit('deviceBack', record); break;
      case EVENT_LINE_ERROR:
        this.emit('lineError', {
          framing: record.infoValue1, parity: record.infoValue2, overrun: record.infoValue3, break: record.infoValue4,
        }, record);
        break;
      case EVENT_MODEM_LINES: this.emit('modemLines', { on: record.infoValue1, changed: record.infoValue2 }, record); break;
      default: break;
    }
  }
}

// Ports appearing and going away, from Library.watchPorts(): 'arrived'
// (identity) when a port appears in the serial-device map, 'removed'
// (identity, present false) when it leaves it, and 'change' (kind, identity)
// for both, in the order the library reported them. The identity is what
// listPorts() gives for the port. While open, a watcher keeps the process
// alive (unref() lets it end); close() stops it.
class PortWatcher extends HoldingEmitter {
  constructor(library) {
    super();
    this.library = library;
    this._closed = false;
  }

  _started() {
    this._hold();
  }

  _notice(kind, port) {
    if (this._closed) return;
    this.emit(kind, port);
    this.emit('change', kind, port);
  }

  // Resolves once this watcher gets no more events; the last watcher of a
  // Library stops the library's notices (SetPortChangeProc with none).
  async close() {
    if (this._closed) return;
    await this.library._unwatch(this);
    this._closed = true;
    this._release();
  }
}

const libraries = new Map();

// The Library of the image at imagePath, or of the image for this process
// that the package carries (x86/ or x64/ in this folder, or beside it in the
// kit). One per path.
function load(imagePath) {
  const key = path.resolve(imagePath || defaultImagePath());
  let library = libraries.get(key);
  if (!library) {
    library = new Library(key);
    libraries.set(key, library);
  }
  return library;
}

module.exports = {
  load,
  defaultImagePath,
  Library,
  Port,
  PortWatcher,
  ...CONSTANTS,
  types: {
    SerialInfo: SerialInfo.type,
    SerialData: SerialData.type,
    StateEvent: StateEvent.type,
    PortEntry: PortEntry.type,
    PortIdentity: PortIdentity.type,
    PortChangeProc,
    LineSettings: LineSettings.type,
    LineWatch: LineWatch.type,
    TraceSettings: TraceSettings.type,
    TraceState: TraceState.type,
    RecvProc,
    StateProc,
  },
};

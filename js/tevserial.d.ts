// Types of tevserial.js: TEVSERIAL.dll for Node.js and Electron hosts.
// The records and their fields are those of include/tevserial.h.
import { EventEmitter } from 'events';

/** Bytes as the binding takes them: strings count as bytes 0..255 (latin1). */
export type Bytes = Buffer | Uint8Array | ArrayLike<number> | string;

/** A registered native callback, as callback() returns it. */
export type NativeCallback = bigint;

/** A received block, copied while RecvProc ran. */
export interface ReceivedRecord {
  portNumber: number;
  reserved0: number;
  /** null when the port's name is empty */
  portName: string | null;
  /** 3 */
  recordKind: number;
  /** 1 */
  receivedFlag: number;
  /** the last frame's command byte (SerialInfo.defaultCommand before the first) */
  command: number;
  reserved1: number;
  infoWord1: number;
  infoWord2: number;
  /** the last frame's tag */
  frameTag: number;
  /** 1..8193, data.length */
  length: number;
  /** the block's bytes (a copy) */
  data: Buffer;
  infoValue1: number;
  infoValue2: number;
  infoValue3: number;
  infoValue4: number;
  longLength: number;
  reserved2: number;
}

export interface StateEvent {
  /**
   * EVENT_ON_CONNECT 1 "OnConnect", EVENT_SEND_DATA 5 "SendData", EVENT_RETRY_OVER 8 "Retry Over";
   * on a port that watches them (LineWatch): EVENT_DEVICE_GONE 20 "Device Gone", EVENT_DEVICE_BACK 21
   * "Device Back", EVENT_LINE_ERROR 22 "Line Error", EVENT_MODEM_LINES 23 "Modem Lines"
   */
  code: number;
  text: string;
}

/** A state event, copied while StateProc ran (recordKind 3, command 4). */
export interface StateRecord extends Omit<ReceivedRecord, 'data'> {
  data: null;
  event: StateEvent;
}

export type RecvProc = (record: ReceivedRecord) => void;
export type StateProc = (record: StateRecord) => void;

/** SerialInfo; a field left out is 0 (or null). */
export interface SerialInfo {
  portNumber?: number;
  reserved0?: number;
  /** table key and device name */
  portName?: string | null;
  userWord?: number;
  infoWord1?: number;
  infoWord2?: number;
  /** ms without a reply before a re-send; 0: none */
  replyTimeout?: number;
  /** re-sends before "Retry Over"; 0: none */
  retryCount?: number;
  userByte1?: number;
  /** 0 callbacks on; any other value: both off */
  notifyMode?: number;
  /** 1..16: 7 is 9600 bps, 13 is 115200 (see tevserial.h) */
  baudCode?: number;
  defaultCommand?: number;
  reserved1?: number;
  recvValue?: number;
  stateValue?: number;
  userByte2?: number;
  reserved2?: number[];
  /** kept by the binding for as long as it lives, since the library keeps only the pointer */
  userText?: string | null;
  /** a function (its copy of each block comes later, on the JavaScript thread), a NativeCallback, or null */
  recvProc?: RecvProc | NativeCallback | null;
  stateProc?: StateProc | NativeCallback | null;
  infoValue1?: number;
  infoValue2?: number;
  infoValue3?: number;
  infoValue4?: number;
  reserved3?: number[];
}

/** SerialData for SendData; length (and longLength for command 'L') default to the data's length. */
export interface SerialData {
  portNumber?: number;
  portName?: string | null;
  /** a byte, or a one-character string such as 'L' */
  command?: number | string;
  frameTag?: number;
  length?: number;
  data?: Bytes | null;
  longLength?: number;
  [field: string]: unknown;
}

export interface PortEntry {
  port: string;
  description: string;
}

/**
 * One port's identity, as listPorts() and a PortWatcher give it (PortIdentity of the header). Texts are
 * '' where Windows has nothing for them.
 */
export interface PortIdentity extends PortEntry {
  /** "COM7" */
  port: string;
  /** "USB Serial Port (COM7)"; the port name when the device tree has none */
  friendlyName: string;
  /** the friendly name again, as listPortEntries() has it */
  description: string;
  manufacturer: string;
  /** the enumerator: "USB", "FTDIBUS", "PCI", "ACPI", "BTHENUM", ...; '' for a port only the device map lists */
  bus: string;
  /** "USB\VID_0403&PID_6001\A5XK3RJT" */
  instanceId: string;
  /** USB vendor id; null when the port is no USB device */
  vendorId: number | null;
  productId: number | null;
  /** the device's own serial number; null when it has none (Windows named the instance after its place) */
  serialNumber: string | null;
  /** the interface of a composite USB device (MI_xx); null when it is none */
  interfaceNumber: number | null;
  /** "Port_#0002.Hub_#0001" */
  location: string;
  /** attached now: in the serial-device map, so it can be opened */
  present: boolean;
  /** "0403:6001:A5XK3RJT" or "0403:6001", as PortSettings.device takes it; null when the port is no USB device */
  device: string | null;
  /** the record's IDENTITY_* bits */
  flags: number;
}

/** A PortChangeProc in JavaScript: change PORT_ARRIVED 1 or PORT_REMOVED 2 (see Library.watchPorts()). */
export type PortChangeProc = (notice: { change: number; port: PortIdentity | null }) => void;

/** LineSettings; size defaults to this version's (16), a field left out is 0. */
export interface LineSettings {
  size?: number;
  /** 0: the speed of the port's baudCode */
  bitsPerSecond?: number;
  /** 5..8 */
  dataBits?: number;
  /** PARITY_NONE 0, PARITY_ODD 1, PARITY_EVEN 2, PARITY_MARK 3, PARITY_SPACE 4 */
  parity?: number;
  /** STOP_BITS_1 0, STOP_BITS_1_5 1, STOP_BITS_2 2 */
  stopBits?: number;
  /** FLOW_NONE 0, FLOW_RTS_CTS 1, FLOW_DTR_DSR 2, FLOW_XON_XOFF 3 */
  flowControl?: number;
  /** DTR and RTS levels: 1 on, 0 off */
  dtr?: number;
  rts?: number;
  reserved?: number[];
}

/** LineWatch; size defaults to this version's (16), a field left out is 0. */
export interface LineWatch {
  size?: number;
  /** WATCH_DEVICE 0x1 "Device Gone" and "Device Back", WATCH_LINE_ERRORS 0x2 "Line Error", WATCH_MODEM_LINES 0x4 "Modem Lines" */
  events?: number;
  /** 1: re-open by itself after its device went away */
  reconnect?: number;
  /** between attempts; 0: 500 ms */
  reconnectMs?: number;
}

export interface TraceSettings {
  size?: number;
  /** TRACE_* bits; 0: all */
  record?: number;
  /** bytes of each block or frame shown; 0: all */
  dataBytes?: number;
  /** size at which a file rolls over; 0: 16 MB */
  fileBytes?: number;
  /** files kept; 0: 2 */
  files?: number;
}

export interface TraceState {
  size?: number;
  on?: number;
  /** the Windows error that stopped or refused the trace; 0 none */
  error?: number;
  dropped?: number;
  written?: number;
  record?: number;
  reserved?: number;
  path?: string;
}

/** The exports with the header's meaning (the 22, then those added after them); every one returns the export's int. */
export interface Exports {
  AddSerialInfo(info: SerialInfo): number;
  DeleteSerialInfo(info: SerialInfo): number;
  GetSerialCount(): number;
  Connect(info: SerialInfo): number;
  Disconnect(info: SerialInfo): number;
  GetConnected(info: SerialInfo): number;
  SendData(data: SerialData): number;
  SetRecvProc(info: SerialInfo): number;
  SetStateProc(info: SerialInfo): number;
  SetTimeOut(info: SerialInfo): number;
  GetTimeOut(info: SerialInfo): number;
  SetRetryCount(info: SerialInfo): number;
  GetRetryCount(info: SerialInfo): number;
  /** Fills info in place; fields the library leaves alone keep their values. Callbacks read back as the functions given. */
  GetSerialInfo(portName: string | null, unused: number, info: SerialInfo | null): number;
  SetSerialInfo(portName: string | null, unused: number, info: SerialInfo): number;
  /** list[0] receives the block's address (or stays null); release it with library.freePortList. listPorts() does both. */
  GetPortList(list: [bigint | null] | null, unused: number): number;
  /** bytes: at least 7 bytes, written in place; null gives 0 */
  GetLibraryInfo(bytes: Uint8Array | null): number;
  Initialize(mode: number): number;
  ScanScale(): number;
  SetCommand(value: number): number;
  RunCommand(value1: number, value2: number): number;
  SetSerialList(value1: number, value2: number): number;
  SetLineSettings(portName: string | null, line: LineSettings | null): number;
  /** Fills line in place. */
  GetLineSettings(portName: string | null, line: LineSettings | null): number;
  /** dtr, rts: 1 on, 0 off, -1 unchanged */
  SetModemLines(portName: string | null, dtr: number, rts: number): number;
  /**
   * status[0] receives the MODEM_* bits (MODEM_CTS 0x10, MODEM_DSR 0x20, MODEM_RING 0x40, MODEM_DCD 0x80);
   * a refused call (result 0) leaves it as it was
   */
  GetModemStatus(portName: string | null, status: [number] | null): number;
  /** the Windows error code of the port's last failed Connect or setting; 0 when none */
  GetPortError(portName: string | null): number;
  SetLineWatch(portName: string | null, watch: LineWatch | null): number;
  /** Fills watch in place. */
  GetLineWatch(portName: string | null, watch: LineWatch | null): number;
  /** the longest one write may take, in ms; 0: twice its bytes' time on the line plus 2000 ms */
  SetWriteTimeout(portName: string | null, milliseconds: number): number;
  GetWriteTimeout(portName: string | null): number;
  /** list[0] receives the address of a block of PortIdentity records (or stays null); listPorts() reads and releases it. */
  GetPortIdentities(list: [bigint | null] | null, unused: number): number;
  /** device: an instance id, "VVVV:PPPP" or "VVVV:PPPP:SERIAL"; null or '' opens the port by its name again */
  SetPortDevice(portName: string | null, device: string | null): number;
  /** Writes the COM port the port opened last, with its terminator, into buffer; the name's length, or 0. */
  GetOpenedPort(portName: string | null, buffer: Uint8Array | null, size: number): number;
  /**
   * Starts (a function, registered once and kept) or stops (null) the process's port notices. Waits for a notice in
   * progress: once a JavaScript callback exists, call it through library.async (watchPorts() does).
   */
  SetPortChangeProc(proc: PortChangeProc | NativeCallback | null, context: null): number;
  /** switches the trace on (to path), to another file, or off (null or ""); 0 when the file could not be created */
  SetTrace(path: string | null, settings: TraceSettings | null): number;
  /** Fills state in place (path as a string); 1 while the trace is on. */
  GetTraceState(state: TraceState | null): number;
}

type Async<T> = { [K in keyof T]: T[K] extends (...args: infer A) => infer R ? (...args: A) => Promise<R> : never };

export interface Library extends Exports {}
export class Library {
  constructor(imagePath?: string);
  readonly path: string;
  /** The same exports run on a worker thread: use these for the calls that wait for the library's threads. */
  readonly async: Async<Exports>;
  /** The native callback of a function, registered on first use and kept as long as the Library. */
  callback(fn: RecvProc, kind: 'recv'): NativeCallback;
  callback(fn: StateProc, kind: 'state'): NativeCallback;
  /** Resolves once every record copied so far has reached its handler. */
  delivered(): Promise<void>;
  /** Every serial port, attached or not, with its identity (GetPortIdentities), in the order of the COM numbers. */
  listPorts(): PortIdentity[];
  /** GetPortList's entries, the list without identities; the block is released on the process heap. */
  listPortEntries(): PortEntry[];
  /** Reads count records of a block GetPortIdentities stored, each at the offset its predecessor's size gives. */
  readPortIdentities(block: bigint | null, count: number): PortIdentity[];
  /** A PortIdentity record as decoded by koffi, in the form listPorts() gives. */
  identity(record: object): PortIdentity;
  /**
   * Starts a PortWatcher: resolves once the library's notices are on (shared by every watcher of this Library); rejects
   * when they cannot be started. Ports attached already are not announced.
   */
  watchPorts(): Promise<PortWatcher>;
  /** Releases a block GetPortList or GetPortIdentities stored (HeapFree on the process heap). */
  freePortList(block: bigint | null): void;
  /** Reads count entries of a block GetPortList stored. */
  readPortList(block: bigint | null, count: number): PortEntry[];
  port(name: string, settings?: PortSettings): Port;
}

/** "Line Error": how many times each condition was seen since the port was last opened. */
export interface LineErrorCounts {
  framing: number;
  parity: number;
  /** of the device or of the input queue */
  overrun: number;
  break: number;
}

/** "Modem Lines": MODEM_* bits. */
export interface ModemLines {
  /** the lines that are on now */
  on: number;
  /** the lines that changed */
  changed: number;
}

export interface PortEvents {
  data: (bytes: Buffer, record: ReceivedRecord) => void;
  /** every state event, the watched ones included */
  state: (event: StateEvent, record: StateRecord) => void;
  /** "Device Gone" (with WATCH_DEVICE): the port is closed already */
  deviceGone: (record: StateRecord) => void;
  /** "Device Back" (with WATCH_DEVICE and reconnect): re-opened, "OnConnect" follows */
  deviceBack: (record: StateRecord) => void;
  /** "Line Error" (with WATCH_LINE_ERRORS) */
  lineError: (counts: LineErrorCounts, record: StateRecord) => void;
  /** "Modem Lines" (with WATCH_MODEM_LINES) */
  modemLines: (lines: ModemLines, record: StateRecord) => void;
}

/** A Port's settings: the SerialInfo fields, and the line and watch set before the first opening. */
export interface PortSettings extends SerialInfo {
  line?: LineSettings;
  watch?: LineWatch;
  /**
   * The device the port opens, on whatever COM port it has at each opening (SetPortDevice): an instance id,
   * "VVVV:PPPP" or "VVVV:PPPP:SERIAL" (PortIdentity.device). connect() rejects with code ERROR_DEVICE_NOT_FOUND when
   * no attached device matches, ERROR_DEVICE_AMBIGUOUS when several do.
   */
  device?: string;
}

/** connect()'s rejection: code is the port's GetPortError. */
export interface PortError extends Error {
  code: number;
}

export class Port extends EventEmitter {
  constructor(library: Library, name: string, settings?: PortSettings);
  readonly library: Library;
  readonly name: string;
  /** baudCode 7 (9600 bps) unless given */
  readonly settings: PortSettings;
  /** whether the device is open now (false after "Device Gone" until it is opened again) */
  readonly connected: boolean;
  /** the Windows error code of the last refused setting or failed opening; 0 when none */
  readonly lastError: number;
  /**
   * Registers the port, sets settings.line and settings.watch if given, and opens it; resolves after
   * "OnConnect" was emitted; rejects with a PortError when a setting is refused or it cannot be opened.
   */
  connect(): Promise<void>;
  /** true when every byte was written; resolves after "SendData" was emitted. */
  send(bytes: Bytes, options?: { command?: number | string; tag?: number }): Promise<boolean>;
  /** Closes and opens the device again (after "Device Gone", or to start a changed watch); true when open. */
  reconnect(): Promise<boolean>;
  /** true when the library took the line (an open port gets it at once); false when refused (see lastError). */
  setLine(line: LineSettings): Promise<boolean>;
  /** the port's line, or null when it is not registered */
  getLine(): LineSettings | null;
  /** true on, false off, left out unchanged */
  setModemLines(levels: { dtr?: boolean; rts?: boolean }): Promise<boolean>;
  /** the MODEM_* bits that are on, or null when the port is not open */
  getModemStatus(): number | null;
  /** true when the library took the watch */
  setWatch(watch: LineWatch): Promise<boolean>;
  /** the port's watch, or null when it is not registered */
  getWatch(): LineWatch | null;
  /** SetWriteTimeout: the longest one write may take, in ms (0: the default); false when not registered. */
  setWriteTimeout(milliseconds: number): boolean;
  getWriteTimeout(): number;
  /** SetPortDevice from the next opening on; null or '' opens it by its name again. false when not registered. */
  setDevice(device: string | null): boolean;
  /** the COM port it opened last (with a device, the one the device had); null when not registered or never opened */
  readonly openedPort: string | null;
  /** Disconnects and removes the port; resolves after its last events were emitted. */
  close(): Promise<void>;
  /** While open, a port keeps the process alive; unref() lets it end. */
  ref(): this;
  unref(): this;
  on<E extends keyof PortEvents>(event: E, listener: PortEvents[E]): this;
  once<E extends keyof PortEvents>(event: E, listener: PortEvents[E]): this;
  off<E extends keyof PortEvents>(event: E, listener: PortEvents[E]): this;
  emit<E extends keyof PortEvents>(event: E, ...args: Parameters<PortEvents[E]>): boolean;
}

export interface PortWatcherEvents {
  /** a port appeared in the serial-device map */
  arrived: (port: PortIdentity) => void;
  /** a port left it (present false) */
  removed: (port: PortIdentity) => void;
  /** either, in the order the library reported them */
  change: (kind: 'arrived' | 'removed', port: PortIdentity) => void;
}

/** Ports as they come and go, from Library.watchPorts(). */
export class PortWatcher extends EventEmitter {
  readonly library: Library;
  /** Resolves once this watcher gets no more events; the last one of its Library stops the library's notices. */
  close(): Promise<void>;
  /** While open, a watcher keeps the process alive; unref() lets it end. */
  ref(): this;
  unref(): this;
  on<E extends keyof PortWatcherEvents>(event: E, listener: PortWatcherEvents[E]): this;
  once<E extends keyof PortWatcherEvents>(event: E, listener: PortWatcherEvents[E]): this;
  off<E extends keyof PortWatcherEvents>(event: E, listener: PortWatcherEvents[E]): this;
  emit<E extends keyof PortWatcherEvents>(event: E, ...args: Parameters<PortWatcherEvents[E]>): boolean;
}

/**
 * The Library of the image at imagePath, or of the image for this process that the package carries
 * (x86/ or x64/ in the package's folder, or beside it in the kit). One per path.
 */
export function load(imagePath?: string): Library;
/** The image for process.arch: ia32 takes x86, x64 takes x64. */
export function defaultImagePath(): string;

export const EVENT_ON_CONNECT: 1;
export const EVENT_SEND_DATA: 5;
export const EVENT_RETRY_OVER: 8;
export const EVENT_DEVICE_GONE: 20;
export const EVENT_DEVICE_BACK: 21;
export const EVENT_LINE_ERROR: 22;
export const EVENT_MODEM_LINES: 23;
export const PARITY_NONE: 0;
export const PARITY_ODD: 1;
export const PARITY_EVEN: 2;
export const PARITY_MARK: 3;
export const PARITY_SPACE: 4;
export const STOP_BITS_1: 0;
export const STOP_BITS_1_5: 1;
export const STOP_BITS_2: 2;
export const FLOW_NONE: 0;
export const FLOW_RTS_CTS: 1;
export const FLOW_DTR_DSR: 2;
export const FLOW_XON_XOFF: 3;
export const MODEM_CTS: 0x10;
export const MODEM_DSR: 0x20;
export const MODEM_RING: 0x40;
export const MODEM_DCD: 0x80;
export const WATCH_DEVICE: 0x1;
export const WATCH_LINE_ERRORS: 0x2;
export const WATCH_MODEM_LINES: 0x4;
export const IDENTITY_PRESENT: 0x1;
export const IDENTITY_USB: 0x2;
export const IDENTITY_SERIAL: 0x4;
export const IDENTITY_INTERFACE: 0x8;
export const IDENTITY_DEVICE: 0x10;
export const PORT_ARRIVED: 1;
export const PORT_REMOVED: 2;
export const ERROR_DEVICE_NOT_FOUND: 2;
export const ERROR_DEVICE_AMBIGUOUS: 15250;
export const TRACE_CALLS: 0x01;
export const TRACE_EVENTS: 0x02;
export const TRACE_DATA: 0x04;
export const TRACE_FRAMES: 0x08;
export const TRACE_LINE: 0x10;
export const TRACE_ALL: 0x1f;
/** The koffi types of the records and callbacks, laid out for this process's image. */
export const types: Record<
  | 'SerialInfo' | 'SerialData' | 'StateEvent' | 'PortEntry' | 'PortIdentity' | 'LineSettings' | 'LineWatch'
  | 'RecvProc' | 'StateProc' | 'PortChangeProc',
  unknown
>;

#!/usr/bin/env bash
# Checks a built DLL as a host and the Windows loader see it: an image of the
# named architecture (x86: PE32, machine 014c; x64: PE32+, machine 8664) that
# imports only system DLLs, exports exactly the 22 functions by undecorated
# name at their fixed ordinals (RunCommand and SetSerialList one function) and
# the functions added after them at 23 and up, in the order they were added,
# and carries the version resource hosts read. The x86 image must also load
# on Windows NT 4.0, so it imports no kernel32 function that NT 4.0 lacks.
#
# Usage: check_dll_binary.sh x86|x64 path/to/TEVSERIAL.dll
set -uo pipefail

arch=${1:?usage: check_dll_binary.sh x86|x64 TEVSERIAL.dll}
dll=${2:?usage: check_dll_binary.sh x86|x64 TEVSERIAL.dll}
case $arch in
    x86) objdump=${OBJDUMP:-i686-w64-mingw32-objdump} format=pei-i386 magic='010b[[:space:]]+\(PE32\)' machine=014c ;;
    x64) objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump} format=pei-x86-64 magic='020b[[:space:]]+\(PE32\+\)' machine=8664 ;;
    *) echo "FAIL: unknown architecture '$arch' (x86 or x64)"; exit 1 ;;
esac
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

[[ -f $dll ]] || { echo "FAIL: no such file: $dll"; exit 1; }
headers=$("$objdump" -p "$dll") || { echo "FAIL: $objdump cannot read $dll as $arch"; exit 1; }

# ---- Image format -----------------------------------------------------------
grep -q "file format $format\$" <<<"$headers" || fail "not a $format image"
grep -Eq "^Magic[[:space:]]+$magic" <<<"$headers" || fail "optional header magic is not $magic"
# The COFF header's Machine field: 2 bytes after the "PE\0\0" signature, whose
# offset is at 0x3c.
pe_offset=$(od -An -tu4 -j 60 -N 4 "$dll" | tr -d ' ')
machine_found=$(od -An -tx2 -j $((pe_offset + 4)) -N 2 "$dll" | tr -d ' ')
[[ $machine_found == "$machine" ]] || fail "machine is 0x$machine_found, expected 0x$machine"
grep -Eq '^[[:space:]]+DLL$' <<<"$headers" || fail "image characteristics lack DLL"
echo "Image: $arch, $format, machine 0x$machine_found"

# ---- Imports ------------------------------------------------------------------
# Lines after "DLL Name: X" up to the next blank line are X's imported functions.
imports=$(awk '
    /^\tDLL Name: / { dll = $3; next }
    dll != "" && /^[[:space:]]*$/ { dll = ""; next }
    dll != "" && /^\t[0-9a-f]+\t/ { print toupper(dll), $NF }
' <<<"$headers")
import_dlls=$(grep -o 'DLL Name: .*' <<<"$headers" | sed 's/DLL Name: //' | sort -fu)

echo "Imported DLLs: $(tr '\n' ' ' <<<"$import_dlls")"
while read -r name; do
    [[ -z $name ]] && continue
    case ${name^^} in
        KERNEL32.DLL | USER32.DLL | ADVAPI32.DLL | MSVCRT.DLL) ;;
        *) fail "imports from $name (only KERNEL32, USER32, ADVAPI32 and msvcrt are allowed)" ;;
    esac
done <<<"$import_dlls"
for required in KERNEL32.DLL USER32.DLL ADVAPI32.DLL; do
    grep -qix "$required" <<<"$import_dlls" || fail "does not import $required"
done

echo "Imported functions:"
sed 's/^/  /' <<<"$imports"

# Kernel32 functions that appeared after Windows NT 4.0. Importing any of them
# makes the loader refuse the x86 DLL there; there is no x64 NT 4.0.
later_kernel32=(
    GetTickCount64 CancelIoEx CancelSynchronousIo
    InitializeSRWLock AcquireSRWLockExclusive AcquireSRWLockShared
    ReleaseSRWLockExclusive ReleaseSRWLockShared TryAcquireSRWLockExclusive
    TryAcquireSRWLockShared InitializeConditionVariable SleepConditionVariableCS
    SleepConditionVariableSRW WakeConditionVariable WakeAllConditionVariable
    InitOnceExecuteOnce InitOnceBeginInitialize InitOnceComplete
    GetModuleHandleExA GetModuleHandleExW InitializeCriticalSectionEx
    GetSystemTimePreciseAsFileTime FlsAlloc FlsFree FlsGetValue FlsSetValue
    AddVectoredExceptionHandler RemoveVectoredExceptionHandler
    AddVectoredContinueHandler RemoveVectoredContinueHandler
    CreateEventExA CreateEventExW CreateMutexExA CreateMutexExW
    CreateSemaphoreExA CreateSemaphoreExW GetCurrentProcessorNumber
    SetThreadDescription GetThreadDescription GetThreadId GetProcessId
    GetNativeSystemInfo IsWow64Process EncodePointer DecodePointer
    SetDllDirectoryA SetDllDirectoryW GetFileSizeEx SetFilePointerEx
    GlobalMemoryStatusEx QueueUserWorkItem CreateTimerQueueTimer
    RtlCaptureStackBackTrace VerifyVersionInfoA VerSetConditionMask IsDBCSLeadByteEx
)
kernel32_imports=$(awk '$1 == "KERNEL32.DLL" { print $2 }' <<<"$imports")
[[ $arch == x86 ]] || later_kernel32=()
for function in "${later_kernel32[@]}"; do
    if grep -qx "$function" <<<"$kernel32_imports"; then
        fail "imports KERNEL32 $function, which Windows NT 4.0 does not have"
    fi
done

# ---- Exports ------------------------------------------------------------------
expected_exports=(
    AddSerialInfo Connect DeleteSerialInfo Disconnect GetConnected GetLibraryInfo
    GetPortList GetRetryCount GetSerialCount GetSerialInfo GetTimeOut Initialize
    RunCommand ScanScale SendData SetCommand SetRecvProc SetRetryCount SetSerialInfo
    SetSerialList SetStateProc SetTimeOut
    # Added after the 22, in this order: ordinals 23 and up.
    SetLineSettings GetLineSettings SetModemLines GetModemStatus GetPortError SetLineWatch GetLineWatch
    SetWriteTimeout GetWriteTimeout
    GetPortIdentities SetPortDevice GetOpenedPort SetPortChangeProc
    SetTrace GetTraceState
)
export_count=0
for name in "${expected_exports[@]}"; do [[ $name == - ]] || export_count=$((export_count + 1)); done

grep -q 'The Export Tables' <<<"$headers" || fail "no export table"
base=$(sed -n 's/^Ordinal Base[[:space:]]*//p' <<<"$headers" | head -1)
[[ $base == 1 ]] || fail "ordinal base is '${base}', expected 1"
base=${base:-1}

# Export Address Table rows: "[index] +base[ordinal] rva Export RVA"
declare -A rva_of_ordinal=()
while read -r ordinal rva; do
    [[ $rva =~ ^0+$ ]] && continue  # a free ordinal
    rva_of_ordinal[$ordinal]=$rva
done < <(sed -n 's/^\t\[ *[0-9]*\] +base\[ *\([0-9]*\)\] \([0-9a-f]*\) Export RVA$/\1 \2/p' <<<"$headers")
[[ ${#rva_of_ordinal[@]} -eq $export_count ]] || fail "export address table has ${#rva_of_ordinal[@]} entries, expected $export_count"

# Name table rows: "[index] name", index = ordinal - base.
names_section=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^[[:space:]]*$/ { exit } on' <<<"$headers")
declare -A ordinal_of_name=()
name_count=0
while read -r index name; do
    [[ -z $name ]] && continue
    name_count=$((name_count + 1))
    ordinal_of_name[$name]=$((index + base))
done < <(sed -n 's/^\t\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' <<<"$names_section")
[[ $name_count -eq $export_count ]] || fail "$name_count exported names, expected $export_count"

for ((i = 0; i < ${#expected_exports[@]}; ++i)); do
    name=${expected_exports[$i]}
    [[ $name == - ]] && continue
    want=$((i + 1))
    got=${ordinal_of_name[$name]:-}
    if [[ -z $got ]]; then
        fail "export $name missing"
    elif [[ $got -ne $want ]]; then
        fail "export $name has ordinal $got, expected $want"
    fi
done
for name in "${!ordinal_of_name[@]}"; do
    found=0
    for wanted in "${expected_exports[@]}"; do [[ $name == "$wanted" ]] && found=1; done
    ((found)) || fail "unexpected export '$name'"
    [[ $name =~ ^[A-Za-z]+$ ]] || fail "export '$name' is decorated"
done

rva13=${rva_of_ordinal[13]:-none}
rva20=${rva_of_ordinal[20]:-none}
if [[ $rva13 == none || $rva13 != "$rva20" ]]; then
    fail "RunCommand (13, $rva13) and SetSerialList (20, $rva20) are not one function"
fi
# No two other exports share code: each is its own function.
dupes=$(for o in "${!rva_of_ordinal[@]}"; do [[ $o == 20 ]] || echo "${rva_of_ordinal[$o]}"; done | sort | uniq -d)
[[ -z $dupes ]] || fail "exports other than RunCommand/SetSerialList share an address: $dupes"

# ---- Version resource ---------------------------------------------------------
if ! command -v python3 >/dev/null; then
    fail "python3 is needed to read the version resource"
else
    "$objdump" -s -j .rsrc "$dll" | python3 -c '
import re, struct, sys

data = bytearray()
for line in sys.stdin:
    m = re.match(r"^ ([0-9a-f]{8,16}) ((?:[0-9a-f]{2,8} ){1,4})", line)
    if m:
        data += bytes.fromhex(m.group(2).replace(" ", ""))

problems = []

def text_at(offset):
    end = offset
    while end + 1 < len(data) and (data[end] or data[end + 1]):
        end += 2
    return data[offset:end].decode("utf-16-le"), end + 2

def align4(offset):
    return (offset + 3) & ~3

# A version block: wLength, wValueLength, wType, szKey, padding, value, children.
def parse_block(offset):
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    key, after_key = text_at(offset + 6)
    value_at = align4(after_key)
    value_size = value_length * 2 if kind == 1 else value_length
    children_at = align4(value_at + value_size)
    return {"key": key, "kind": kind, "end": offset + length,
            "value": data[value_at:value_at + value_size], "children_at": children_at}

def children(block):
    offset = block["children_at"]
    while offset + 6 <= block["end"]:
        child = parse_block(offset)
        if child["end"] <= offset:
            break
        yield child
        offset = align4(child["end"])

marker = "VS_VERSION_INFO".encode("utf-16-le")
at = data.find(marker)
if at < 6:
    print("FAIL: no VS_VERSION_INFO block in .rsrc")
    sys.exit(1)
root = parse_block(at - 6)
fixed = root["value"]
if len(fixed) < 52 or struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
    problems.append("VS_FIXEDFILEINFO missing or without its signature")
else:
    fms, fls, pms, pls = struct.unpack_from("<IIII", fixed, 8)
    def dotted(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    print("Fixed file version %s, product version %s" % (dotted(fms, fls), dotted(pms, pls)))
    if dotted(fms, fls) != "2.3.4.0":
        problems.append("file version is %s, expected 2.3.4.0" % dotted(fms, fls))
    if dotted(pms, pls) != "2.3.4.0":
        problems.append("product version is %s, expected 2.3.4.0" % dotted(pms, pls))

strings = {}
for block in children(root):
    if block["key"] != "StringFileInfo":
        continue
    for table in children(block):
        for entry in children(table):
            strings[entry["key"]] = entry["value"].decode("utf-16-le").rstrip("\0")
for key in sorted(strings):
    print("  %s = %r" % (key, strings[key]))

expected = {
    "FileVersion": "2, 3, 4, 0",
    "ProductVersion": "2, 3, 4, 0",
    "FileDescription": "TEVSERIAL DLL",
    "InternalName": "TEVSERIAL",
    "OriginalFilename": "TEVSERIAL.DLL",
}
for key, value in expected.items():
    if strings.get(key) != value:
        problems.append("%s is %r, expected %r" % (key, strings.get(key), value))
if not strings.get("ProductName", "").startswith("TEVSERIAL"):
    problems.append("ProductName %r does not begin with TEVSERIAL" % strings.get("ProductName"))

for problem in problems:
    print("FAIL: " + problem)
sys.exit(1 if problems else 0)
' || failures=$((failures + 1))
fi

if ((failures)); then
    echo "$failures check(s) failed for $dll"
    exit 1
fi
echo "All binary checks passed for $dll"

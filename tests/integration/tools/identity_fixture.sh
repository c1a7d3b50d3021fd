# Port identities for the tool and binding tests: the device-tree keys and
# device-map values that Windows writes for typical serial devices (instance
# names in capitals, as Windows keeps them), on COM numbers the including
# test owns. Sourced after lib.sh; the including test
# takes the wine_registry lock, since port lists of other tests would show
# these ports.
#
# identity_fixture_write BASE: the ports BASE to BASE+7 (BASE+8 and BASE+9
#   stay free for the test's own use):
#   BASE    an FTDI bridge on its own bus, serial TEV<BASE> (instance name
#           carries the channel letter A), attached
#   BASE+1  a Prolific adapter without a serial number (its instance name is
#           a location path), attached
#   BASE+2  the same adapter in another socket, attached: the pattern of the
#           two without a serial matches both
#   BASE+3  interface 0 of a composite USB device, serial TEVC<BASE>, attached
#           (its parent, which is no port, is in the tree too)
#   BASE+4  a Bluetooth serial port, attached
#   BASE+5  a motherboard port (ACPI PNP0501), attached
#   BASE+6  a CP210x adapter that was unplugged: in the tree, not in the map
#   BASE+7  a CP210x adapter with serial TEVF<BASE>, attached: the one a test
#           moves to another COM number with identity_fixture_move
# identity_fixture_move FROM TO: the BASE+7 device now has COM<TO>.
# identity_fixture_remove: takes every key and value written away again
#   (also on the test's exit, through identity_fixture_cleanup).
: "${WINEPREFIX:?}"
enum='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum'
devmap='HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM'
ports_guid='{4d36e978-e325-11ce-bfc1-08002be10318}'
fixture_keys=()     # device keys written, removed whole
fixture_values=()   # device-map value names written
fixture_base=""

# One import, with the streams off the caller's (see tools/wine-port.sh).
fixture_import() {
  local file="$WINEPREFIX/drive_c/tev-identity-$$.reg"
  { printf 'Windows Registry Editor Version 5.00\r\n\r\n'; sed 's/$/\r/'; } >"$file"
  local status=0
  setsid wine reg import "C:\\tev-identity-$$.reg" </dev/null >/dev/null 2>&1 || status=$?
  rm -f "$file"
  return $status
}

# A .reg string: backslashes and quotes escaped.
reg_text() { local t=${1//\\/\\\\}; printf '"%s"' "${t//\"/\\\"}"; }

# fixture_instance DEVICE_KEY INSTANCE COM FRIENDLY MFG LOCATION [CLASS]: one
# instance of the ports class, its port name under Device Parameters as a
# USB driver writes it.
fixture_instance() {
  local key="$enum\\$1" instance=$2 com=$3 friendly=$4 mfg=$5 location=$6 class=${7:-Ports}
  fixture_keys+=("$key")
  printf '[%s\\%s]\n' "$key" "$instance"
  if [ "$class" = Ports ]; then
    printf '"ClassGUID"=%s\n"Class"="Ports"\n' "$(reg_text "$ports_guid")"
  else
    printf '"Class"=%s\n' "$(reg_text "$class")"
  fi
  printf '"FriendlyName"=%s\n"DeviceDesc"=%s\n' "$(reg_text "$friendly")" "$(reg_text "${friendly% (COM*}")"
  printf '"Mfg"=%s\n"LocationInformation"=%s\n\n' "$(reg_text "$mfg")" "$(reg_text "$location")"
  if [ -n "$com" ]; then
    printf '[%s\\%s\\Device Parameters]\n"PortName"=%s\n\n' "$key" "$instance" "$(reg_text "$com")"
  fi
}

# fixture_attach NAME COM: the device-map value a driver writes while its port exists.
fixture_attach() {
  fixture_values+=("$1")
  printf '[%s]\n%s=%s\n\n' "$devmap" "$(reg_text "$1")" "$(reg_text "$2")"
}

identity_fixture_write() {
  local b=${1:?identity_fixture_write BASE} bus
  fixture_base=$b
  trap 'identity_fixture_cleanup' EXIT
  # The buses the prefix has no key for yet go again afterwards.
  local have
  have=$(setsid wine reg query "$enum" </dev/null 2>/dev/null | tr -d '\r')
  for bus in FTDIBUS USB BTHENUM ACPI; do
    grep -Fqix "$enum\\$bus" <<<"$have" || fixture_keys+=("$enum\\$bus")
  done
  {
    fixture_instance "FTDIBUS\\VID_0403+PID_6001+TEV${b}A" 0000 "COM$b" "USB Serial Port (COM$b)" FTDI ""
    fixture_attach "\\Device\\VCP$b" "COM$b"
    fixture_instance "USB\\VID_067B&PID_2303" "5&2A3C1F0&0&$b" "COM$((b + 1))" \
      "Prolific USB-to-Serial Comm Port (COM$((b + 1)))" Prolific "Port_#0002.Hub_#0001"
    fixture_attach "\\Device\\ProlificSerial$((b + 1))" "COM$((b + 1))"
    fixture_instance "USB\\VID_067B&PID_2303" "5&2A3C1F0&0&$((b + 100))" "COM$((b + 2))" \
      "Prolific USB-to-Serial Comm Port (COM$((b + 2)))" Prolific "Port_#0003.Hub_#0001"
    fixture_attach "\\Device\\ProlificSerial$((b + 2))" "COM$((b + 2))"
    fixture_instance "USB\\VID_2341&PID_8036" "TEVC$b" "" "USB Composite Device" "(Standard USB Host Controller)" \
      "Port_#0004.Hub_#0001" USB
    fixture_instance "USB\\VID_2341&PID_8036&MI_00" "6&3B2F6E1&0&0000" "COM$((b + 3))" \
      "Arduino Leonardo (COM$((b + 3)))" "Arduino LLC" "0000.0014.0000.004.000.000.000.000.000"
    fixture_attach "\\Device\\USBSER$((b + 3))" "COM$((b + 3))"
    fixture_instance "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002" \
      "7&1E5C1F3&0&00000000$b" "COM$((b + 4))" "Standard Serial over Bluetooth link (COM$((b + 4)))" \
      "Microsoft" ""
    fixture_attach "\\Device\\BthModem$((b + 4))" "COM$((b + 4))"
    fixture_instance "ACPI\\PNP0501" "$b" "COM$((b + 5))" "Communications Port (COM$((b + 5)))" \
      "(Standard port types)" ""
    fixture_attach "\\Device\\Serial$((b + 4))" "COM$((b + 5))"
    fixture_instance "USB\\VID_10C4&PID_EA60" "TEVU$b" "COM$((b + 6))" \
      "Silicon Labs CP210x USB to UART Bridge (COM$((b + 6)))" "Silicon Labs" "Port_#0005.Hub_#0001"
    fixture_instance "USB\\VID_10C4&PID_EA61" "TEVF$b" "COM$((b + 7))" \
      "Silicon Labs CP210x USB to UART Bridge (COM$((b + 7)))" "Silicon Labs" "Port_#0006.Hub_#0001"
    fixture_attach "\\Device\\Silabser$((b + 7))" "COM$((b + 7))"
  } >"$work/fixture.txt"  # not a pipe: the lists of what was written live in this shell
  fixture_import <"$work/fixture.txt" || fail "cannot write the identity fixture"
}

# identity_fixture_move FROM TO: unplugged from one socket and plugged into
# another, the BASE+7 device gets COM<TO>: its value leaves the map, its
# port name changes, and a new value appears.
identity_fixture_move() {
  local from=$1 to=$2 key="$enum\\USB\\VID_10C4&PID_EA61\\TEVF$fixture_base"
  {
    printf '[%s]\n%s=-\n\n' "$devmap" "$(reg_text "\\Device\\Silabser$from")"
  } | fixture_import || fail "cannot take COM$from from the device map"
  {
    printf '[%s]\n"FriendlyName"=%s\n\n' "$key" "$(reg_text "Silicon Labs CP210x USB to UART Bridge (COM$to)")"
    printf '[%s\\Device Parameters]\n"PortName"=%s\n\n' "$key" "$(reg_text "COM$to")"
    fixture_attach "\\Device\\Silabser$to" "COM$to"
  } >"$work/fixture.txt"
  fixture_import <"$work/fixture.txt" || fail "cannot move the device to COM$to"
}

identity_fixture_remove() {
  [ ${#fixture_keys[@]} -gt 0 ] || [ ${#fixture_values[@]} -gt 0 ] || return 0
  {
    local key value
    printf '%s\n' "${fixture_keys[@]}" | sort -ru | while IFS= read -r key; do printf '[-%s]\n\n' "$key"; done
    printf '[%s]\n' "$devmap"
    for value in "${fixture_values[@]}"; do printf '%s=-\n' "$(reg_text "$value")"; done
    printf '\n'
  } | fixture_import
  fixture_keys=()
  fixture_values=()
}

identity_fixture_cleanup() {
  identity_fixture_remove || true
  cleanup
}

#!/usr/bin/env bash
# Checks an installation's images without running them: what a machine that
# cannot run a flavour can still confirm.
#   - every image is of the flavour (PE32 for i686, PE32+ for x86_64);
#   - orvosrvc.exe imports from lumkit.dll, pradel.dll and orvomisc.dll exactly
#     the operations the host binds, nothing from orvocore.dll (loaded at run
#     time), and no DLL of the compiler's runtime;
#   - the companions and the core export what the host binds;
#   - orvosrvc.exe carries its message table (the one the message compiler
#     made), its version information and a manifest naming its processor.
# Usage: scripts/check-image.sh <installation folder> <i686|x86_64> <message resource script>
# Prints one line a check and "image check: N passed, N failed"; exit 1 on a failure.
set -uo pipefail
dist="$1"
arch="$2"
messages_rc="$3"

case "$arch" in
  i686) tool=i686-w64-mingw32 format=pei-i386 manifest_arch=x86 ;;
  x86_64) tool=x86_64-w64-mingw32 format=pei-x86-64 manifest_arch=amd64 ;;
  *) echo "check-image: no such flavour: $arch" >&2; exit 2 ;;
esac
objdump="$tool-objdump"
windres="$tool-windres"

passed=0
failed=0
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAILED: $what"
    failed=$((failed + 1))
  fi
}

# The names a DLL exports, one a line, sorted.
exports() { "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort; }
# The imports of an image as "dll name" lines, sorted; dll in lower case.
imports() {
  "$objdump" -p "$1" | awk '
    /^[ \t]*DLL Name:/ { dll = tolower($3); next }
    /^[ \t]*$/ { dll_gap = 1; next }
    dll != "" && /^[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+[A-Za-z_]/ { print dll, $3 }
    /^The Export Tables/ { dll = "" }' | sort
}
same() { # expected actual
  if [ "$1" = "$2" ]; then return 0; fi
  diff <(printf '%s\n' "$1") <(printf '%s\n' "$2") | sed 's/^/    /'
  return 1
}
is_format() { "$objdump" -f "$1" 2>/dev/null | grep -q "file format $format\$"; }

for image in orvosrvc.exe lumkit.dll pradel.dll orvomisc.dll orvocore.dll; do
  check "$image is $format" is_format "$dist/$image"
done

host="$dist/orvosrvc.exe"
expected_imports=$(printf '%s\n' \
  "lumkit.dll WriteLogEntry" "lumkit.dll WriteLogEntryW" \
  "orvomisc.dll GetAdmnConRootDir" "orvomisc.dll GetAgentServerStartUpOptions" \
  "orvomisc.dll SetAdmnConAdmnSrvLogOptions" \
  "pradel.dll GetEventNameByVersion" "pradel.dll GetRegKeyNameByVersion" | sort)
companion_imports() { same "$expected_imports" "$(imports "$host" | grep -E '^(lumkit|pradel|orvomisc|orvocore)\.dll ')"; }
check "orvosrvc.exe binds exactly the companions' operations it uses, and not orvocore.dll" companion_imports
no_runtime_dlls() {
  local dlls
  dlls=$(imports "$host" | cut -d' ' -f1 | sort -u | grep -E '^lib|^(libgcc|libstdc|libwinpthread)')
  [ -z "$dlls" ] || { printf '    %s\n' $dlls; return 1; }
}
check "orvosrvc.exe imports no DLL of the compiler's runtime" no_runtime_dlls

exports_of() { same "$(printf '%s\n' "${@:2}" | sort)" "$(exports "$dist/$1" | grep -Fx -f <(printf '%s\n' "${@:2}"))"; }
check "lumkit.dll exports WriteLogEntry, WriteLogEntryW" exports_of lumkit.dll WriteLogEntry WriteLogEntryW
check "pradel.dll exports GetRegKeyNameByVersion, GetEventNameByVersion" \
  exports_of pradel.dll GetRegKeyNameByVersion GetEventNameByVersion
check "orvomisc.dll exports SetAdmnConAdmnSrvLogOptions, GetAdmnConRootDir, GetAgentServerStartUpOptions" \
  exports_of orvomisc.dll SetAdmnConAdmnSrvLogOptions GetAdmnConRootDir GetAgentServerStartUpOptions
check "orvocore.dll exports AgentServerCoreStartUp, AgentServerCoreCleanUp" \
  exports_of orvocore.dll AgentServerCoreStartUp AgentServerCoreCleanUp

resources=$("$windres" -i "$host" -O rc 2>/dev/null)
# A resource's data as windres prints it, without its header line.
resource_data() { awk -v head="$1" 'index($0, head) == 1 { on = 1; next } on { print } on && /^END/ { exit }'; }
message_table() {
  local built
  built=$("$windres" -I "$(dirname "$messages_rc")" -i "$messages_rc" -O rc 2>/dev/null | resource_data "1 11 ")
  [ -n "$built" ] && [ "$built" = "$(resource_data "1 11 " <<<"$resources")" ]
}
check "orvosrvc.exe carries the message table the message compiler made" message_table
version_info() { grep -q '^1 VERSIONINFO' <<<"$resources" && grep -q '"ProductName", "Agent Server' <<<"$resources"; }
check "orvosrvc.exe carries its version information" version_info
for dll in lumkit.dll pradel.dll orvomisc.dll orvocore.dll; do
  has_version() { "$windres" -i "$dist/$1" -O rc 2>/dev/null | grep -q '^1 VERSIONINFO'; }
  check "$dll carries its version information" has_version "$dll"
done
manifest() { resource_data "1 24 " <<<"$resources" | grep -q "processorArchitecture=\"\"$manifest_arch\"\""; }
check "orvosrvc.exe's manifest names processorArchitecture=\"$manifest_arch\"" manifest

echo "image check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

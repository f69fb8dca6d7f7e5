# Values that identify the maker, its service and its signing key: chosen
# when the program is built (cmake -DKM_GLOBAL_GATEWAY_URL=… and so on), never
# read from the settings file or the environment. They reach the code as the
# generated header "km_build_settings.h"; tests inject their own values
# through the constructors that take them.
set(KM_GLOBAL_GATEWAY_URL "https://api.kestrelmound.com" CACHE STRING
    "The maker's global service gateway (HTTPS base URL, no trailing slash)")
set(KM_MAINLAND_GATEWAY_URL "https://api-cn.kestrelmound.com" CACHE STRING
    "The maker's mainland-China service gateway (HTTPS base URL, no trailing slash)")
set(KM_DEVICE_HASH_PREFIX "km-device-v1:" CACHE STRING
    "The 13-character text hashed before the machine identifier; changing it changes every device hash")
set(KM_UPDATE_MANIFEST_PUBLIC_KEY "" CACHE STRING
    "The Ed25519 key (standard Base64 of 32 bytes) that signs release manifests; empty: no release verifies")
set(KM_DOMESTIC_MIRROR_MARKERS "cn.kestrelmound.com;kestrelmound.cn;aliyuncs.com;myqcloud.com" CACHE STRING
    "Lower-case texts that mark an update download address as a mainland-China mirror (\".cn/\" is always added last)")

string(LENGTH "${KM_DEVICE_HASH_PREFIX}" _km_prefix_length)
if(NOT _km_prefix_length EQUAL 13)
  message(FATAL_ERROR "KM_DEVICE_HASH_PREFIX must be 13 characters, not ${_km_prefix_length}")
endif()
foreach(_km_gateway KM_GLOBAL_GATEWAY_URL KM_MAINLAND_GATEWAY_URL)
  if(NOT "${${_km_gateway}}" MATCHES "^https://[^/]+" OR "${${_km_gateway}}" MATCHES "/$")
    message(FATAL_ERROR "${_km_gateway} must be an https:// address without a trailing slash")
  endif()
endforeach()

foreach(_km_marker IN LISTS KM_DOMESTIC_MIRROR_MARKERS)
  if(NOT "${_km_marker}" MATCHES "^[a-z0-9./:_-]+$")
    message(FATAL_ERROR "KM_DOMESTIC_MIRROR_MARKERS entries must be lower-case host or path texts, not ${_km_marker}")
  endif()
endforeach()
list(TRANSFORM KM_DOMESTIC_MIRROR_MARKERS APPEND "\", " OUTPUT_VARIABLE _km_markers_quoted)
list(TRANSFORM _km_markers_quoted PREPEND "\"")
string(JOIN "" KM_DOMESTIC_MIRROR_MARKERS_C ${_km_markers_quoted})

configure_file(${CMAKE_SOURCE_DIR}/cmake/km_build_settings.h.in ${KM_GENERATED_INCLUDE_DIR}/km_build_settings.h @ONLY)

# The compile-time check of the three fixed addresses: writes generated/launcher/addresses.h
# under `qvel_generated_dir`, holding the values and one static_assert per rule, so a bad
# value stops the build with a message that names the value and the rule it breaks.
function(qvel_c_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# One static_assert per rule, so a bad value stops the build with a message naming the
# value and the rule that it breaks.
function(qvel_address_checks out variable constant kind)
  qvel_c_literal(shown "${${variable}}")
  if(kind STREQUAL "httpsHostName")
    set(scheme_text "must begin with \\\"https://\\\"")
    set(host_text "must name a DNS host name (letters, digits and hyphens in dot-separated labels), not an IP literal")
  else()
    set(scheme_text "must begin with \\\"http://\\\"")
    set(host_text "must name a dotted-decimal IPv4 literal such as 192.0.2.10")
  endif()
  set(checks
    plainAscii "must be plain printable ASCII"
    noSpecialCharacter "must not hold a blank, tab, double quote or any of & | < > ^ %"
    scheme "${scheme_text}"
    hostOnly "must be the scheme, \\\"://\\\" and a host, with no port, path, query, fragment or user information"
    hostForm "${host_text}")
  set(text "")
  while(checks)
    list(POP_FRONT checks rule message)
    string(APPEND text "static_assert(!breaksRule(${constant}, AddressKind::${kind}, AddressRule::${rule}),\n"
                       "              \"${variable} \\\"${shown}\\\" ${message}\");\n")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(qvel_write_addresses_header qvel_generated_dir)
  qvel_c_literal(QVEL_PROBE_ADDRESS_LITERAL "${QVEL_PROBE_ADDRESS}")
  qvel_c_literal(QVEL_PUBLIC_ADDRESS_LITERAL "${QVEL_PUBLIC_ADDRESS}")
  qvel_c_literal(QVEL_FALLBACK_ADDRESS_LITERAL "${QVEL_FALLBACK_ADDRESS}")
  qvel_address_checks(probe_checks QVEL_PROBE_ADDRESS kProbeAddress httpsHostName)
  qvel_address_checks(public_checks QVEL_PUBLIC_ADDRESS kPublicAddress httpsHostName)
  qvel_address_checks(fallback_checks QVEL_FALLBACK_ADDRESS kFallbackAddress httpIpv4)
  set(QVEL_ADDRESS_CHECKS "${probe_checks}${public_checks}${fallback_checks}")
  configure_file(${QVEL_ADDRESSES_TEMPLATE} ${qvel_generated_dir}/launcher/addresses.h @ONLY)

endfunction()
set(QVEL_ADDRESSES_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../launcher/addresses.h.in)

# Build step of a development build: fills the installer manifest template with the time of the build
# (issued now, expiring 90 days later) and signs it, pre-hashed, with the build's throwaway Current key.
#   cmake -DTEMPLATE=<in> -DMANIFEST=<out> -DSIGNATURE=<out.minisig> -DSECRET_KEY=<key> -DMINISIGN=<tool>
#         -P sign_installer_manifest.cmake
# The secret key stays where it is; nothing of it is printed.

string(TIMESTAMP now_epoch "%s" UTC)
string(TIMESTAMP QEN_INSTALLER_ISSUED_AT "%Y-%m-%dT%H:%M:%SZ" UTC)

# The expiry: 90 days after the issue time, as a civil date (days-from-civil inverted, proleptic
# Gregorian calendar).
math(EXPR expires_epoch "${now_epoch} + 90 * 86400")
math(EXPR days "${expires_epoch} / 86400")
math(EXPR secs "${expires_epoch} % 86400")
math(EXPR z "${days} + 719468")
math(EXPR era "${z} / 146097")
math(EXPR doe "${z} - ${era} * 146097")
math(EXPR yoe "(${doe} - ${doe} / 1460 + ${doe} / 36524 - ${doe} / 146096) / 365")
math(EXPR year "${yoe} + ${era} * 400")
math(EXPR doy "${doe} - (365 * ${yoe} + ${yoe} / 4 - ${yoe} / 100)")
math(EXPR mp "(5 * ${doy} + 2) / 153")
math(EXPR day "${doy} - (153 * ${mp} + 2) / 5 + 1")
if(mp LESS 10)
  math(EXPR month "${mp} + 3")
else()
  math(EXPR month "${mp} - 9")
endif()
if(month LESS_EQUAL 2)
  math(EXPR year "${year} + 1")
endif()
math(EXPR hour "${secs} / 3600")
math(EXPR minute "(${secs} % 3600) / 60")
math(EXPR second "${secs} % 60")
foreach(v month day hour minute second)
  if(${v} LESS 10)
    set(${v} "0${${v}}")
  endif()
endforeach()
set(QEN_INSTALLER_EXPIRES "${year}-${month}-${day}T${hour}:${minute}:${second}Z")

configure_file(${TEMPLATE} ${MANIFEST} @ONLY NEWLINE_STYLE UNIX)

string(ASCII 9 tab)
file(REMOVE ${SIGNATURE})
execute_process(
  COMMAND ${MINISIGN} -S -H -s ${SECRET_KEY} -m ${MANIFEST} -x ${SIGNATURE}
          -t "sequence:1${tab}issuedAt:${QEN_INSTALLER_ISSUED_AT}"
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${SIGNATURE})
  message(FATAL_ERROR "could not sign the installer manifest with minisign: ${err}")
endif()

# Reads the package verification key and the digest salt at configure time and
# writes them into a header, so that nothing about them is read at run time.
# Usable in script mode too (cmake -P) so the checks can be exercised alone.

# The DER of a 2048-bit RSA SubjectPublicKeyInfo is 294 bytes (392 Base64
# characters, no padding). Its first 33 bytes are fixed: the rsaEncryption
# algorithm, the BIT STRING and SEQUENCE lengths, and a 257-byte modulus INTEGER
# with a leading zero, i.e. a modulus of exactly 2048 bits. After the modulus
# comes a three-byte exponent INTEGER (02 03 ..), which the characters at 386
# and 387 encode as "ID".
set(PELLMORE_RSA2048_SPKI_PREFIX "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA")

# The fingerprint of dev-signing-key.pub.pem: the SHA-256 of its DER, as
#   openssl pkey -pubin -in keys/dev-signing-key.pub.pem -outform DER | sha256sum
# prints it. A key is the development key by this content, wherever its file lies.
set(PELLMORE_DEVELOPMENT_KEY_SHA256 "51798ac2c09b7cd7aacffc99e64dcb39f2688f2ed5feb8623ec1913b428508b3")

function(pellmore_read_public_key file out_var)
    set(what "PELLMORE_SIGNING_PUBKEY (${file})")
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
        message(FATAL_ERROR "${what}: no such file")
    endif()
    file(READ "${file}" pem)
    if(NOT pem MATCHES "-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/= \t\r\n]*)-----END PUBLIC KEY-----")
        message(FATAL_ERROR "${what}: not a PEM public key (expected one \"BEGIN PUBLIC KEY\" block, "
            "as written by: openssl pkey -in KEY.pem -pubout)")
    endif()
    string(REGEX REPLACE "[ \t\r\n]" "" base64 "${CMAKE_MATCH_1}")
    string(LENGTH "${base64}" length)
    set(shape_ok FALSE)
    if(length EQUAL 392)
        string(SUBSTRING "${base64}" 0 44 prefix)
        string(SUBSTRING "${base64}" 386 2 exponent_tag)
        if(prefix STREQUAL PELLMORE_RSA2048_SPKI_PREFIX AND exponent_tag STREQUAL "ID")
            set(shape_ok TRUE)
        endif()
    endif()
    if(NOT shape_ok)
        message(FATAL_ERROR "${what}: not a 2048-bit RSA public key "
            "(packages carry 512-character signatures, which only a 2048-bit RSA key gives)")
    endif()
    set(${out_var} "${base64}" PARENT_SCOPE)
endfunction()

# The SHA-256 of the DER that key_base64 encodes, in lowercase hex. CMake
# neither decodes Base64 nor hashes bytes that hold a zero, so coreutils do.
function(pellmore_public_key_sha256 key_base64 out_var)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E echo_append "${key_base64}"
        COMMAND base64 --decode
        COMMAND sha256sum
        OUTPUT_VARIABLE output RESULTS_VARIABLE results)
    if(NOT results STREQUAL "0;0;0" OR NOT output MATCHES "^([0-9a-f]+) ")
        message(FATAL_ERROR "cannot take the SHA-256 of PELLMORE_SIGNING_PUBKEY with base64 and sha256sum "
            "(coreutils): ${results}")
    endif()
    string(LENGTH "${CMAKE_MATCH_1}" length)
    if(NOT length EQUAL 64)
        message(FATAL_ERROR "sha256sum printed \"${output}\", not a SHA-256")
    endif()
    set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# The salt is exactly 10 printable ASCII bytes; a line end would count as a byte.
function(pellmore_read_digest_salt file out_var)
    set(what "PELLMORE_DIGEST_SALT_FILE (${file})")
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
        message(FATAL_ERROR "${what}: no such file")
    endif()
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    if(NOT size EQUAL 10)
        message(FATAL_ERROR "${what}: the salt must be exactly 10 bytes with no line end, "
            "the file has ${size} (write it with: printf '%s' SALT > FILE)")
    endif()
    set(bytes "")
    foreach(i RANGE 0 18 2)
        string(SUBSTRING "${hex}" ${i} 2 byte)
        math(EXPR value "0x${byte}")
        if(value LESS 32 OR value GREATER 126)
            math(EXPR index "${i} / 2")
            message(FATAL_ERROR "${what}: the salt must be printable ASCII, byte ${index} is 0x${byte}")
        endif()
        list(APPEND bytes "0x${byte}")
    endforeach()
    list(JOIN bytes ", " initializer)
    set(${out_var} "${initializer}" PARENT_SCOPE)
endfunction()

# pellmore_write_signing_header(KEY_FILE SALT_FILE HEADER [SHA256_VAR var] [DEVELOPMENT_VAR var])
# SHA256_VAR receives the key's fingerprint, DEVELOPMENT_VAR whether it is the
# development key (TRUE or FALSE).
function(pellmore_write_signing_header key_file salt_file header)
    cmake_parse_arguments(A "" "SHA256_VAR;DEVELOPMENT_VAR" "" ${ARGN})
    pellmore_read_public_key("${key_file}" key_base64)
    pellmore_read_digest_salt("${salt_file}" salt_bytes)
    pellmore_public_key_sha256("${key_base64}" key_sha256)
    if(key_sha256 STREQUAL PELLMORE_DEVELOPMENT_KEY_SHA256)
        set(development true)
    else()
        set(development false)
    endif()
    file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT [=[
#pragma once

// Generated at configure time from PELLMORE_SIGNING_PUBKEY and PELLMORE_DIGEST_SALT_FILE.
namespace SigningConfig {
// DER SubjectPublicKeyInfo of the 2048-bit RSA key that signs packages.
constexpr char publicKeyBase64[] = "@key_base64@";
constexpr unsigned char digestSalt[10] = { @salt_bytes@ };
// Whether that key is the development key of keys/, whose private half is public.
constexpr bool developmentKey = @development@;
} // namespace SigningConfig
]=])
    if(A_SHA256_VAR)
        set(${A_SHA256_VAR} "${key_sha256}" PARENT_SCOPE)
    endif()
    if(A_DEVELOPMENT_VAR)
        if(development)
            set(${A_DEVELOPMENT_VAR} TRUE PARENT_SCOPE)
        else()
            set(${A_DEVELOPMENT_VAR} FALSE PARENT_SCOPE)
        endif()
    endif()
endfunction()

# Script mode: cmake -DKEY=... -DSALT=... [-DHEADER=...] -P keys/signing.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(HEADER)
        pellmore_write_signing_header("${KEY}" "${SALT}" "${HEADER}" SHA256_VAR key_sha256)
        message(STATUS "key SHA-256 ${key_sha256}")
    else()
        pellmore_read_public_key("${KEY}" ignored_key)
        pellmore_read_digest_salt("${SALT}" ignored_salt)
    endif()
    message(STATUS "signing settings accepted")
endif()

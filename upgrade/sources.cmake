# The package verification key and the digest salt are build settings: a release
# build passes its own, the defaults are the development pair in keys/.
set(PELLMORE_SIGNING_PUBKEY "${CMAKE_SOURCE_DIR}/keys/dev-signing-key.pub.pem" CACHE FILEPATH
    "PEM public key (2048-bit RSA) that package signatures are verified against")
set(PELLMORE_DIGEST_SALT_FILE "${CMAKE_SOURCE_DIR}/keys/dev-digest-salt" CACHE FILEPATH
    "File holding the 10-byte ASCII salt of the package digest, no line end")
include(${CMAKE_SOURCE_DIR}/keys/signing.cmake)
pellmore_write_signing_header("${PELLMORE_SIGNING_PUBKEY}" "${PELLMORE_DIGEST_SALT_FILE}"
    "${CMAKE_BINARY_DIR}/generated/signingconfig.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PELLMORE_SIGNING_PUBKEY}" "${PELLMORE_DIGEST_SALT_FILE}")
target_include_directories(pellmore_core PRIVATE "${CMAKE_BINARY_DIR}/generated")

target_sources(pellmore_core PRIVATE
    upgrade/packagecheck.cpp upgrade/packagecheck.h
    upgrade/packageimage.cpp upgrade/packageimage.h
    upgrade/regularfile.cpp upgrade/regularfile.h
    upgrade/pingprobe.cpp upgrade/pingprobe.h
    upgrade/runengine.cpp upgrade/runengine.h
    upgrade/runjournal.cpp upgrade/runjournal.h
    upgrade/runoptions.cpp upgrade/runoptions.h
    upgrade/upgradethread.cpp upgrade/upgradethread.h
)
target_sources(pellmore_gui PRIVATE
    upgrade/packagechecker.cpp upgrade/packagechecker.h
    upgrade/upgradewid.cpp upgrade/upgradewid.h forms/upgradewid.ui
)

# Refuses Debian packages of a build that trusts the development key, whose
# private half is in this repository, unless PELLMORE_DEV_KEY=1 is in the
# environment: programs installed from them would accept packages anyone can
# sign. CPack reads this file (CPACK_PROJECT_CONFIG_FILE) before it installs
# anything; `make package` runs it before the build as well:
#   cmake -DCPACK_CONFIG=build/CPackConfig.cmake -P packaging/devkeycheck.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT EXISTS "${CPACK_CONFIG}")
        message(FATAL_ERROR "no CPack configuration at \"${CPACK_CONFIG}\": configure the build first")
    endif()
    include("${CPACK_CONFIG}")
endif()

# The make target that packs this build, and its folder setting.
if(CPACK_PELLMORE_MAKE_TARGET STREQUAL "windows")
    set(make_packages "make windows WINDOWS_DIR=build-win-release")
    set(make_development "make windows PELLMORE_DEV_KEY=1")
else()
    set(make_packages "make package BUILD_DIR=build-release")
    set(make_development "make package PELLMORE_DEV_KEY=1")
endif()
if(CPACK_PELLMORE_DEVELOPMENT_KEY AND NOT "$ENV{PELLMORE_DEV_KEY}" STREQUAL "1")
    message(FATAL_ERROR
        "This build trusts the development key (SHA-256 ${CPACK_PELLMORE_KEY_SHA256}), whose private half "
        "is keys/dev-signing-key.pem in the source tree: anyone can sign packages that programs installed "
        "from it would push to devices.\n"
        "To package with your own key, make a key pair and a salt, then configure a build with them:\n"
        "  build/tools/pellmore-sign --new-key /secure/signing-key.pem --public /secure/signing-key.pub.pem\n"
        "  printf '%s' 'TenAsciiCh' > /secure/digest-salt\n"
        "  ${make_packages} CMAKE_FLAGS=\"-DPELLMORE_SIGNING_PUBKEY=/secure/signing-key.pub.pem "
        "-DPELLMORE_DIGEST_SALT_FILE=/secure/digest-salt\"\n"
        "For a development build, which the package's version and file name mark \"~devkey\":\n"
        "  ${make_development}    (or PELLMORE_DEV_KEY=1 cpack)")
endif()

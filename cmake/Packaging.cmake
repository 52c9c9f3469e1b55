# The Debian package (`make package`, or `cpack` in the build folder): the
# binary, the systemd unit and the maintainer scripts from packaging/, the
# bash completion made by the built binary, the example repo.conf and the
# documentation. The install rules below describe the package's file system
# from its root, so they are meant for CPack, not for a `cmake --install`
# into a prefix.

# The package version is the one `dorvane version` prints, in Debian's order:
# "1.0.0.rc5" becomes "1.0.0~rc5", which sorts before the release "1.0.0".
file(STRINGS ${PROJECT_SOURCE_DIR}/src/cli/root.hpp version_line
     REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" DORVANE_VERSION "${version_line}")
string(REGEX REPLACE "\\.(rc|alpha|beta)" "~\\1" DORVANE_DEB_VERSION "${DORVANE_VERSION}")

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(generated_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${generated_dir})

# Made at build time: the completion script by the binary itself, so it
# always matches the command tree; gzip -n leaves the time stamp out, so the
# same sources give the same package.
add_custom_command(
    OUTPUT ${generated_dir}/dorvane.bash
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${CMAKE_COMMAND} -DOUT=${generated_dir}/dorvane.bash
            "-DCMD=$<TARGET_FILE:dorvane>;completion;bash"
            -P ${PROJECT_SOURCE_DIR}/cmake/run_to_file.cmake
    DEPENDS dorvane ${PROJECT_SOURCE_DIR}/cmake/run_to_file.cmake
    COMMENT "Generating the bash completion script"
    VERBATIM)
foreach(doc changelog dorvane.1)
    add_custom_command(
        OUTPUT ${generated_dir}/${doc}.gz
        COMMAND ${CMAKE_COMMAND} -DOUT=${generated_dir}/${doc}.gz
                "-DCMD=gzip;-9n;-c;${packaging_dir}/${doc}"
                -P ${PROJECT_SOURCE_DIR}/cmake/run_to_file.cmake
        DEPENDS ${packaging_dir}/${doc} ${PROJECT_SOURCE_DIR}/cmake/run_to_file.cmake
        VERBATIM)
endforeach()
add_custom_target(dorvane_package_files ALL
    DEPENDS ${generated_dir}/dorvane.bash ${generated_dir}/changelog.gz
            ${generated_dir}/dorvane.1.gz)

install(TARGETS dorvane RUNTIME DESTINATION usr/bin)
install(FILES ${packaging_dir}/dorvane.service DESTINATION lib/systemd/system)
install(FILES ${generated_dir}/dorvane.bash DESTINATION usr/share/bash-completion/completions
        RENAME dorvane)
install(FILES ${packaging_dir}/repo.conf DESTINATION etc/dorvane/server)
install(FILES ${generated_dir}/dorvane.1.gz DESTINATION usr/share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${packaging_dir}/copyright
              ${generated_dir}/changelog.gz
        DESTINATION usr/share/doc/dorvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvane)
set(CPACK_PACKAGE_VERSION ${DORVANE_DEB_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_CONTACT "dorvane maintainers <maintainers@dorvane.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "deploys AI model stacks onto Linux hosts with Ansible")
# The extended description, below the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "dorvane is one executable. `dorvane server` is an HTTP(S)/JSON API server
that keeps plugins (Ansible workspaces) and scenarios, installs them on
demand from template repositories, and runs tasks built from them with
ansible-playbook. The other commands are its client.
.
This package runs the server as a hardened systemd service under the
system user dorvane, with its storage in /var/lib/dorvane.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps on the binary; these are the
# programs the maintainer scripts and the server run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ansible-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging_dir}/postinst ${packaging_dir}/prerm ${packaging_dir}/postrm
    ${packaging_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

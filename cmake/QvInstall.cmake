# Where `cmake --install` and the Debian package put things (qvrlbnsvr(8),
# FILES):
#
#   <prefix>/lib/qvrlbnsvr/          the program, console_launcher, webguiroot/,
#                                    HTML/ (read-only; the program finds its
#                                    pages beside itself)
#   <prefix>/sbin/qvrlbnsvr          link to the program, for the tool commands
#   <prefix>/lib/qvrlbnsvr/qvrlbnsvr.conf, qvrlbnusers.conf
#                                    links to the service's settings and
#                                    accounts, which the tool commands and
#                                    console_launcher find beside the program
#   /var/lib/qvrlbnsvr/              the settings, the only folder the service
#                                    writes; the unit makes it the program's
#                                    folder inside the service
#   /etc/default/qvrlbnsvr           the service's environment
#   <prefix>/lib/systemd/system/     qvrlbnsvr.service
#
# cpack -G DEB installs the same with the prefix /usr.
#
# The emulator (component "emulator") is installed only when asked for:
#   cmake --install <build> --component emulator
include(GNUInstallDirs)

# On Windows the zip's one folder (packaging/windows) is the program's folder.
if(WIN32)
  set(qv_program_dir_default .)
else()
  set(qv_program_dir_default lib/qvrlbnsvr)
endif()
set(QV_INSTALL_PROGRAM_DIR "${qv_program_dir_default}" CACHE STRING
    "Folder of the program and its pages, relative to the install prefix")
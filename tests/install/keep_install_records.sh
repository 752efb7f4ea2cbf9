# Sourced by the install tests. The build's manifest and its list of the
# directories an install made are what make uninstall reads for the
# operator's own install, and every install a test makes rewrites them:
# they are put back (or removed, when there were none) as the test's shell
# exits.
#   keep_install_records BUILD_DIR
keep_install_records() {
  local restore="" f
  for f in "$1/install_manifest.txt" "$1/install_directories.txt"; do
    if [[ -f "$f" ]]; then
      cp "$f" "/tmp/$(basename "$f").saved"
      restore+="mv $(printf %q "/tmp/$(basename "$f").saved") $(printf %q "$f"); "
    else
      restore+="rm -f $(printf %q "$f"); "
    fi
  done
  # shellcheck disable=SC2064 # the commands are made now, with the names as they are now
  trap "$restore" EXIT
}

# Sourced by the project's scripts: an apt configuration of their own under a work folder, so downloads never
# change the machine's apt sources, lists or architectures.
#   private_apt_setup WORK SOURCES_LINE... [-- EXTRA_APT_OPTION...]
# writes WORK/etc/sources.list from the lines, makes the folders apt needs and sets the array apt_opts for
# `apt-get "${apt_opts[@]}" ...`.
private_apt_setup() {
  local work=$1
  shift
  mkdir -p "$work/etc/sources.list.d" "$work/etc/preferences.d" "$work/lists/partial" \
           "$work/cache/archives/partial"
  : > "$work/etc/sources.list"
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    printf '%s\n' "$1" >> "$work/etc/sources.list"
    shift
  done
  [ $# -gt 0 ] && shift
  apt_opts=(
    -o "Dir::Etc::SourceList=$work/etc/sources.list"
    -o "Dir::Etc::SourceParts=$work/etc/sources.list.d"
    -o "Dir::Etc::PreferencesParts=$work/etc/preferences.d"
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache"
    -o "APT::Get::List-Cleanup=0"
    -o "APT::Sandbox::User=root"
    "$@"
  )
}

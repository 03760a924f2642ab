# Helpers of the scripts that install Debian packages or sources as root;
# sourced, not run.  apt-get waits up to ten minutes for the package locks
# of another install.
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=600 -y -qq)

# apt-get update does not wait for the lock of the package lists: it is
# tried again while another process holds it.
update_package_lists() {
  local waited=0 log
  until log=$("${apt[@]}" update 2>&1); do
    if ! grep -q "Could not get lock" <<<"$log" || [ $waited -ge 600 ]; then
      echo "$log" >&2
      echo "$(basename "$0"): 'apt-get update' failed" >&2
      return 1
    fi
    sleep 5
    waited=$((waited + 5))
  done
}

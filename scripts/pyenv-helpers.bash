# Helpers of the scripts that use pyenv's interpreters; sourced, not run.
if ! command -v pyenv >/dev/null; then
  PATH="${PYENV_ROOT:-$HOME/.pyenv}/bin:$PATH"
fi

# Path of the newest installed pyenv interpreter whose version starts with $1.
pyenv_python() {
  local version
  version=$(pyenv versions --bare | grep -E "^$1(\.[0-9]+)*$" | sort -V | tail -n 1)
  if [ -z "$version" ]; then
    echo "$(basename "$0"): pyenv has no Python $1" >&2
    return 1
  fi
  echo "$(pyenv prefix "$version")/bin/python"
}

# Path of a virtualenv that still supports Python 2.7, installed (once) into
# the tool environment .venv/tools of Python 3.11.
virtualenv27() {
  if [ ! -x .venv/tools/bin/virtualenv ]; then
    "$(pyenv_python 3.11)" -m venv .venv/tools
    .venv/tools/bin/pip install -q "virtualenv<20.22"
  fi
  echo .venv/tools/bin/virtualenv
}

# Makes (once) the Python 2.7 virtual environment $1.
make_venv27() {
  local venv=$1
  [ -x "$venv/bin/python" ] && return
  "$(virtualenv27)" -q -p "$(pyenv_python 2.7)" "$venv"
}

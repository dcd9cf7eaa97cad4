#!/usr/bin/env bash
# Fails on any include in app/ that reaches a folder not below the including one.
# The folder order, lowest first: a folder may include itself and the folders before it.
set -euo pipefail
cd "$(dirname "$0")/.."

ORDER=(core net os context host kernel address settings history tabs agent infra services messenger
       speech studio shell)
# Programs of their own, outside the order, with what each may include.
declare -A SEPARATE=([voice]="core")

declare -A RANK
for i in "${!ORDER[@]}"; do RANK[${ORDER[$i]}]=$i; done

status=0
while IFS=: read -r file line_no line; do
  from=${file#app/}
  from=${from%%/*}
  [[ $line =~ \"([a-z_0-9]+)/ ]] || continue
  to=${BASH_REMATCH[1]}
  [[ $to == "$from" ]] && continue
  if [[ -n ${SEPARATE[$from]+x} ]]; then
    [[ " ${SEPARATE[$from]} " == *" $to "* ]] && continue
  elif [[ -n ${RANK[$from]+x} && -n ${RANK[$to]+x} ]] && ((RANK[$to] < RANK[$from])); then
    continue
  fi
  if [[ -z ${RANK[$from]+x} && -z ${SEPARATE[$from]+x} ]]; then
    echo "$file:$line_no: folder '$from' is not in the layer order (tools/layer_check.sh)"
  else
    echo "$file:$line_no: '$from' may not include '$to': $line"
  fi
  status=1
done < <(grep -rnE --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_0-9]+/' app \
           | grep -v '^app/[^/]*:' | sort)

if ((status == 0)); then
  echo "layers: every include follows ${ORDER[*]}"
fi
exit $status

# Runs data-block under gdb and prints its block as it is when main starts and
# once main has returned, one line each, then the block's address:
#   before 00 e8 03 ...
#   after  xx e8 03 ...
#   address 555555558020
set pagination off
set confirm off
set backtrace past-main on
break *main
run
set $block = (unsigned char *) &'(anonymous namespace)::data_block'
define print_block
  printf "%s", $arg0
  set $i = 0
  while $i < 125
    printf " %02x", $block[$i]
    set $i = $i + 1
  end
  printf "\n"
end
print_block "before"
finish
print_block "after"
printf "address %lx\n", (unsigned long) $block
kill

# Sourced once data-block has stopped at the first instruction of main, with
# $block_size set to the block's length from data-block/layout.def. Prints
# its block as it is then and once main has returned, then the block's
# address:
#   before 00 e8 03 ...
#   after  xx e8 03 ...
#   address 555555558020
set pagination off
set confirm off
set backtrace past-main on
set $block = (unsigned char *) &'(anonymous namespace)::data_block'
define print_block
  echo $arg0
  set $i = 0
  while $i < $block_size
    printf " %02x", $block[$i]
    set $i = $i + 1
  end
  printf "\n"
end
print_block before
finish
print_block after
printf "address %lx\n", (unsigned long) $block
kill

// the network-partition simulation command

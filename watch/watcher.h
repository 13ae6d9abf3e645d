// The watcher threads: one per ACB in use, waiting on a private copy of its ACB and cleaning
// up after each watched process that ends. add_process starts them.
#pragma once

// Thread routine; its argument is the address of the ACB index, valid until the start
// handshake is done.
void multi_wait_thread(void* acb_index_address);

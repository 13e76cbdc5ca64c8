// Defines one global integer, initialised to zero, and nothing else.
int quorvale_async_placeholder = 0;

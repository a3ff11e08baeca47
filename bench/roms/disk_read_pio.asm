; Sequential disk reads by PIO (see disk_read.inc).
%include "disk_read.inc"

/* The build-id note after .text, in a later PT_LOAD than the headers (GNU ld). */
SECTIONS
{
  .note.gnu.build-id : { *(.note.gnu.build-id) }
}
INSERT AFTER .rodata;

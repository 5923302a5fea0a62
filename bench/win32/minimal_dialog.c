/* The floor for tovik.exe's start: the least a Win32 program does to show a dialog with one
 * 56 x 56 picture. C and the platform's own libraries only, no C++ runtime: a dialog from an
 * in-memory template, a static bitmap control, a picture made in memory, the platform's modal
 * loop. Esc or the close box ends it. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

enum { kSide = 56, kPictureId = 1000 };

static HBITMAP MakePicture(void) {
  BITMAPINFO info = {0};
  void* bits = NULL;
  HBITMAP bitmap;
  int i;
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kSide;
  info.bmiHeader.biHeight = -kSide;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  bitmap = CreateDIBSection(NULL, &info, DIB_RGB_COLORS, &bits, NULL, 0);
  if (bitmap == NULL) return NULL;
  for (i = 0; i < kSide * kSide; ++i) ((DWORD*)bits)[i] = 0x99BBFF; /* a light-blue ground */
  return bitmap;
}

static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  (void)lParam;
  switch (message) {
    case WM_INITDIALOG:
      SendDlgItemMessageW(dialog, kPictureId, STM_SETIMAGE, IMAGE_BITMAP, (LPARAM)MakePicture());
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK) EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

/* The template, WORD-aligned: a captioned dialog of 31 x 37 units in the system font, one
 * static bitmap control. */
static const WORD* Template(void) {
  static WORD words[64];
  WORD* w = words;
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  *w++ = LOWORD(style);
  *w++ = HIWORD(style);
  *w++ = 0; /* extended style */
  *w++ = 0;
  *w++ = 1; /* one control */
  *w++ = 0; /* x, y, cx, cy */
  *w++ = 0;
  *w++ = 31;
  *w++ = 37;
  *w++ = 0; /* no menu */
  *w++ = 0; /* the dialog class */
  *w++ = L'M';
  *w++ = 0;
  if ((w - words) % 2) *w++ = 0; /* the control starts on a DWORD */
  style = WS_CHILD | WS_VISIBLE | SS_BITMAP;
  *w++ = LOWORD(style);
  *w++ = HIWORD(style);
  *w++ = 0;
  *w++ = 0;
  *w++ = 0;
  *w++ = 0;
  *w++ = 20;
  *w++ = 20;
  *w++ = kPictureId;
  *w++ = 0xFFFF; /* the static class */
  *w++ = 0x0082;
  *w++ = 0; /* no text */
  *w++ = 0; /* no creation data */
  return words;
}

int main(void) {
  DialogBoxIndirectParamW(GetModuleHandleW(NULL), (LPCDLGTEMPLATEW)Template(), NULL, DialogProc, 0);
  return 0;
}

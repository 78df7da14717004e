// SPDX-License-Identifier: Apache-2.0
#include "widgets/console_widgets.h"

#include <gtk/gtk.h>
#include <wx/dcmemory.h>
#include <wx/mstream.h>
#include <wx/settings.h>
#include <wx/statusbr.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hsm/console_helpers.h"
#include "hsm/user_interaction.h"
#include "widgets/custom_text_ctrl.h"
#include "embedded_resources.h"

namespace velkorcon {
namespace {

// Builds the pictures and control states that pages share, and moves secrets out of entry fields.
// Menu pictures take their width from the same text measurement that callers can ask for, so
// drawing and layout agree. Where wxWidgets offers no direct way, the code takes the control's GTK
// handle and checks its type before using it. Secrets are read as bytes from the GTK entry buffer,
// with a conversion of the toolkit string as the fallback for other controls. Null controls are
// accepted: nothing changes, or an empty secret is read.
constexpr wchar_t kPasswordChar = 0x25CF;
constexpr double kLargeScale = 0.6;
constexpr double kSmallScale = 0.1;

struct ModelFile {
  const char* code;
  const char* file;
};
constexpr ModelFile kModelFiles[] = {
    {"(RQA)", "model_rqa.png"}, {"(RQB)", "model_rqb.png"}, {"(RQC)", "model_rqc.png"},
    {"(RQD)", "model_rqd.png"}, {"(RQE)", "model_rqe.png"},
};

// wxImage owns a handler once it is added, so it is not deleted here; looking it up first keeps
// repeated calls from registering another one.
void EnsurePngHandler() {
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
}

}  // namespace

void MakeMenuButtonBitmap(wxBitmap* bitmap, const wxString& label, bool selected, bool dark_theme, int min_width) {
  if (bitmap == nullptr) return;
  wxColour background(19, 33, 60);
  wxColour text = *wxWHITE;
  if (selected && dark_theme) {
    // Lightening black by 110 moves each channel a tenth of the way to 255, which gives 25, 25,
    // 25.
    background = wxColour(0, 0, 0).ChangeLightness(110);
  } else if (selected) {
    background = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
    text = *wxBLACK;
  }
  bitmap->Create(std::max(min_width, MenuButtonWidth(label)), kMenuButtonHeight, wxBITMAP_SCREEN_DEPTH);
  wxMemoryDC dc(*bitmap);
  dc.SetBackground(wxBrush(background, wxBRUSHSTYLE_SOLID));
  dc.Clear();
  dc.SetTextForeground(text);
  dc.DrawText(label, kMenuLabelX, 22);
  // Deselecting ends the drawing context's hold on the bitmap, so the caller gets one it can use
  // or select elsewhere.
  dc.SelectObject(wxNullBitmap);
}

int MenuLabelWidth(const wxString& label, int trailing) {
  // Measured with the font the picture is drawn in: a memory context's own.
  wxBitmap probe(1, 1);
  wxMemoryDC dc(probe);
  // The result is the left margin, the text, the trailing space and the margin again: a label 200
  // pixels wide with nothing trailing needs 20 + 200 + 0 + 20 = 240.
  return kMenuLabelX + dc.GetTextExtent(label).GetWidth() + trailing + kMenuLabelX;
}

int MenuButtonWidth(const wxString& label, int trailing) {
  // With no trailing space, labels up to 180 pixels wide keep the standard 220, since 180 + 40 =
  // 220.
  return std::max(kMenuButtonWidth, MenuLabelWidth(label, trailing));
}

wxImage ModelPicture(const wxString& model) {
  for (const ModelFile& entry : kModelFiles) {
    if (model != entry.code) continue;
    const EmbeddedResource* res = FindEmbeddedResource(entry.file);
    if (res == nullptr) return wxImage();
    // The handler has to be registered before the stream is decoded, because wxImage finds its PNG
    // decoder through the handler list.
    EnsurePngHandler();
    wxMemoryInputStream stream(res->data, res->size);
    return wxImage(stream, wxBITMAP_TYPE_PNG);
  }
  return wxImage();
}

void SetModelPicture(wxStaticBitmap* bitmap, const wxString& model, bool large) {
  if (bitmap == nullptr) return;
  wxImage picture = ModelPicture(model);
  // An unknown code and a picture that could not be loaded both end here, before the control's
  // present bitmap is touched.
  if (!picture.IsOk()) return;
  const double scale = (large || model == "(RQC)") ? kLargeScale : kSmallScale;
  // The cast drops the fraction: a picture 3613 pixels wide becomes 361 at 0.1 and 2167 at 0.6.
  const int width = static_cast<int>(picture.GetWidth() * scale);
  const int height = static_cast<int>(picture.GetHeight() * scale);
  picture.Rescale(width, height, wxIMAGE_QUALITY_HIGH);
  bitmap->SetBitmap(wxBitmap(picture));
}

void SetPasswordCharVisible(wxTextCtrl* control, bool visible) {
  if (control == nullptr) return;
  GtkWidget* widget = static_cast<GtkWidget*>(control->GetHandle());
  // A multi-line control is not a GtkEntry and has no masking of this kind, so it is only
  // repainted.
  if (widget != nullptr && GTK_IS_ENTRY(widget)) {
    gtk_entry_set_invisible_char(GTK_ENTRY(widget), kPasswordChar);
    gtk_entry_set_visibility(GTK_ENTRY(widget), visible ? TRUE : FALSE);
  }
  control->Refresh(true);
}

vq::SecureString TakeUtf8Conversion(wxScopedCharBuffer& utf8) {
  // The copy must come first, since the next statement overwrites the very bytes it is made from.
  vq::SecureString secret(std::string_view(utf8.data(), utf8.length()));
  vq::SecureZero(utf8.data(), utf8.length());
  return secret;
}

vq::SecureString Utf8Secret(const wxString& text) {
#if wxUSE_UNICODE_UTF8
  // A UTF-8 build hands out the string's own storage, which is not ours to
  // clear.
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return vq::SecureString(std::string_view(utf8.data(), utf8.length()));
#else
  // The buffer is named and not const because TakeUtf8Conversion writes zeros into it after
  // copying.
  wxScopedCharBuffer utf8 = text.utf8_str();
  return TakeUtf8Conversion(utf8);
#endif
}

vq::SecureString ReadSecret(const wxTextCtrl* field) {
  if (field == nullptr) return vq::SecureString();
  GtkWidget* widget = static_cast<GtkWidget*>(field->GetHandle());
  if (widget != nullptr && GTK_IS_ENTRY(widget)) {
    // The entry's buffer is the only copy; GTK wipes it when the text goes.
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(widget));
    const gchar* text = gtk_entry_buffer_get_text(buffer);
    // The size is taken in bytes, not characters: a letter such as ä takes two bytes in UTF-8, so
    // a character count would cut the secret short.
    const gsize bytes = gtk_entry_buffer_get_bytes(buffer);
    return vq::SecureString(std::string_view(text != nullptr ? text : "", text != nullptr ? bytes : 0));
  }
  return Utf8Secret(field->GetValue());
}

std::optional<vq::SecureString> ReadSecret(const wxTextCtrl* field, size_t max_chars, const wxString& title) {
  vq::SecureString secret = ReadSecret(field);
  // An empty optional means the secret was refused, while an empty secret is still a value, so
  // callers must test the optional itself. On refusal the local copy is destroyed on return.
  if (!SecretFits(secret.view(), max_chars, std::string(title.utf8_str()))) return std::nullopt;
  return secret;
}

void WipeSecret(wxTextCtrl* field) {
  if (field == nullptr) return;
  GtkWidget* widget = static_cast<GtkWidget*>(field->GetHandle());
  if (widget != nullptr && GTK_IS_ENTRY(widget)) {
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(widget));
    // A count of -1 deletes everything from position 0 to the end.
    gtk_entry_buffer_delete_text(buffer, 0, -1);
    return;
  }
  // ChangeValue, unlike SetValue, sends no text event, so clearing the field does not look like
  // typing to its handlers.
  field->ChangeValue(wxEmptyString);
}

vq::SecureString ReadSecret(const wxCustomTextCtrl* field) {
  return field != nullptr ? ReadSecret(field->GetInner()) : vq::SecureString();
}

void WipeSecret(wxCustomTextCtrl* field) {
  if (field != nullptr) WipeSecret(field->GetInner());
}

void SetTelemetryStatus(wxStaticBitmap* bitmap, const wxImage& activated_picture,
                        const wxImage& not_activated_picture, bool activated, bool) {
  if (bitmap == nullptr) return;
  bitmap->SetBitmap(wxBitmap(activated ? activated_picture : not_activated_picture, wxBITMAP_SCREEN_DEPTH));
  std::string tip;
  TelemetryStatusText(&tip, activated);
  bitmap->SetToolTip(wxString::FromUTF8(tip));
}

wxColour ThemeAccentColour(wxColour* colour) {
  const wxColour amber(252, 163, 17);
  if (colour != nullptr) *colour = amber;
  return amber;
}

wxColour ThemePrimaryColour(wxColour* colour) {
  const wxColour navy(19, 33, 60);
  if (colour != nullptr) *colour = navy;
  return navy;
}

void MakeDialogFixedSize(wxWindow* window) {
  if (window == nullptr) return;
  // Only the two named bits are masked out, so 0x20000A40 becomes 0x20000800.
  window->SetWindowStyleFlag(window->GetWindowStyleFlag() & ~static_cast<long>(wxRESIZE_BORDER | wxMAXIMIZE_BOX));
  // GTK reads the style once, when the window is made: tell it directly.
  if (window->IsTopLevel()) {
    GtkWidget* widget = static_cast<GtkWidget*>(window->GetHandle());
    if (widget != nullptr && GTK_IS_WINDOW(widget)) gtk_window_set_resizable(GTK_WINDOW(widget), FALSE);
  }
}

void SetStatusVersionText(wxStatusBar* bar, const wxString& text) {
  if (bar == nullptr || bar->GetFieldsCount() < 2) return;
  wxString measured = text;
  measured.Replace("\t", wxString(' ', 8));
  const int last = bar->GetFieldsCount() - 1;
  // A width of -1 marks a field as variable, so the fields before the last share what its fixed
  // width leaves over. With two fields the array is -1 and the measured width plus 20.
  std::vector<int> widths(static_cast<size_t>(bar->GetFieldsCount()), -1);
  widths[static_cast<size_t>(last)] = bar->GetTextExtent(measured).GetWidth() + 20;
  bar->SetStatusWidths(bar->GetFieldsCount(), widths.data());
  // The original text is shown with its tabs; the copy with spaces serves only for measuring.
  bar->SetStatusText(text, last);
}

}  // namespace velkorcon

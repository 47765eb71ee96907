// A page of the shared widgets in known situations, built only for the page
// tests (and for looking at them by eye).
import "@/styles/app.css";
import { TooltipProvider } from "@/components/ui/tooltip";
import { mountPage } from "@/lib/mount-page";
import { WidgetGallery } from "./WidgetGallery";

mountPage(
  <TooltipProvider>
    <WidgetGallery />
  </TooltipProvider>,
);
